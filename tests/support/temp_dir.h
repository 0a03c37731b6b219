// A fresh folder for one test under the temporary directory ($TMPDIR), removed
// with everything in it when the object goes, also when the test fails.
#pragma once

#include <string>

class TempDir {
 public:
  // Throws std::runtime_error when no folder can be made.
  explicit TempDir(const std::string& prefix = "vorla-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
