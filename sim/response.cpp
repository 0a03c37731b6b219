/*
 * Builds responses and flattens them back into bytes. StatusReply goes through WholeLine, which
 * adds the carriage return to the single chunk, while text keeps the line without it.
 */
#include "sim/response.h"

const char* KindName(ResponseKind kind) {
  switch (kind) {
    case ResponseKind::kReply:
      return "reply";
    case ResponseKind::kNoCr:
      return "nocr";
    case ResponseKind::kGarbage:
      return "garbage";
    case ResponseKind::kLong:
      return "long";
    case ResponseKind::kOther:
      // Leaves the switch for the shared return, which also covers a value outside the
      // enumeration.
      break;
  }
  return "other";
}

std::string Response::Bytes() const {
  std::string bytes;
  for (const Chunk& chunk : chunks) bytes += chunk.bytes;
  return bytes;
}

Response WholeLine(ResponseKind kind, const std::string& line) {
  Response response;
  response.kind = kind;
  response.chunks.push_back(Chunk{line + '\r', {}});
  return response;
}

Response StatusReply(const std::string& text) {
  Response response = WholeLine(ResponseKind::kReply, text);
  response.text = text;
  return response;
}
