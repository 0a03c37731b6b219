// What the unit sends back for one request: the bytes, cut into the chunks in
// which they go out, and what kind of answer they are.
#pragma once

#include <chrono>
#include <string>
#include <vector>

enum class ResponseKind {
  kReply,    // a well-formed status reply with its carriage return
  kNoCr,     // a status reply whose carriage return was lost
  kGarbage,  // line noise
  kLong,     // a line longer than any receive buffer should hold
  kOther,    // any other answer
};

const char* KindName(ResponseKind kind);

struct Chunk {
  std::string bytes;
  // Quiet time on the line before the chunk starts.
  std::chrono::milliseconds gap_before{0};
};

struct Response {
  ResponseKind kind = ResponseKind::kOther;
  std::vector<Chunk> chunks;
  // The reply without its carriage return; set for kReply only.
  std::string text;

  // Every byte of the response, in order.
  std::string Bytes() const;
};

// line + carriage return, sent in one piece.
Response WholeLine(ResponseKind kind, const std::string& line);
// A status reply sent in one piece.
Response StatusReply(const std::string& text);
