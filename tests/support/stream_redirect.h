// The one way tests silence or capture a standard stream: its buffer swapped
// for another for a scope. The plug-in writes to the same std::cout object,
// so its lines land in the test's buffer.
#pragma once

#include <iostream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

// Points `stream` at `buffer` until the object goes.
class StreamRedirect {
 public:
  StreamRedirect(std::ostream& stream, std::streambuf* buffer)
      : stream_(stream), saved_(stream.rdbuf(buffer)) {}
  ~StreamRedirect() { stream_.rdbuf(saved_); }
  StreamRedirect(const StreamRedirect&) = delete;
  StreamRedirect& operator=(const StreamRedirect&) = delete;

 private:
  std::ostream& stream_;
  std::streambuf* saved_;
};

// A buffer that keeps nothing and allocates nothing.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// std::cout into a string for the object's lifetime.
class CoutCapture {
 public:
  CoutCapture() = default;
  std::string Take() {
    std::string text = buffer_.str();
    buffer_.str("");
    return text;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(Take());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::ostringstream buffer_;
  StreamRedirect redirect_{std::cout, buffer_.rdbuf()};
};
