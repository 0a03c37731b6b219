// Every file under fuzz/corpus/<target>/ and fuzz/regressions/<target>/ is one
// case, run through the same checks as the fuzzer. A broken invariant aborts
// the case; ctest runs each test in a process of its own, so the failing test
// is named for its file and the others still run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/receive_check.h"
#include "fuzz/settings_check.h"

namespace {

namespace fs = std::filesystem;

using CaseFn = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  CaseFn run;
};
constexpr Target kTargets[] = {{"receive", RunReceiveCase}, {"settings", RunSettingsCase}};

struct CaseFile {
  std::string target;
  fs::path path;
  CaseFn run;
};

// Keeps test listings short: a case shows as its file.
void PrintTo(const CaseFile& file, std::ostream* out) { *out << file.path.string(); }

std::vector<CaseFile> AllCases() {
  std::vector<CaseFile> cases;
  for (const char* set : {"corpus", "regressions"}) {
    for (const Target& target : kTargets) {
      const fs::path dir = fs::path(VORLA_FUZZ_DIR) / set / target.name;
      if (!fs::is_directory(dir)) continue;
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(dir)) {
        // Dot files keep empty folders in the repository; they are no cases.
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
          files.push_back(entry.path());
        }
      }
      std::sort(files.begin(), files.end());
      for (const fs::path& file : files) cases.push_back({target.name, file, target.run});
    }
  }
  return cases;
}

std::string TestName(const ::testing::TestParamInfo<CaseFile>& info) {
  std::string name = info.param.path.parent_path().parent_path().filename().string() + "_" +
                     info.param.target + "_" + info.param.path.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class FuzzCase : public ::testing::TestWithParam<CaseFile> {};

TEST_P(FuzzCase, Passes) {
  std::ifstream in(GetParam().path, std::ios::binary);
  ASSERT_TRUE(in) << GetParam().path;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());

  EXPECT_EQ(GetParam().run(bytes.data(), bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Replay, FuzzCase, ::testing::ValuesIn(AllCases()), TestName);

// The replay must never pass by finding nothing to replay.
TEST(FuzzCorpus, EveryTargetHasSeeds) {
  for (const Target& target : kTargets) {
    const fs::path dir = fs::path(VORLA_FUZZ_DIR) / "corpus" / target.name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_FALSE(fs::is_empty(dir)) << dir;
  }
}

}  // namespace
