// Reading a plug-in file's version ident: from the built plug-in, and from
// files that hold none, a damaged one, or one across a block boundary.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/plugin_fixture.h"
#include "vorla_ident.h"

namespace {

TEST(Ident, OfTheBuiltPlugin) { EXPECT_EQ(ReadPluginIdent(PluginPath()), VORLA_IDENT); }

// A file in a private temporary folder, removed with it.
class IdentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and dir_ may
    // be copied from it only afterwards.
    char pattern[] = "/tmp/vorla-ident-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/plugin.so";
  }
  void TearDown() override {
    // rmdir removes only empty folders, so the file goes first. In tests that never write it, this
    // removal just fails and is ignored.
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // The temporary stream closes at the end of the statement, so the content is complete before the
  // reader opens the file.
  void Write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }

  std::string dir_;
  std::string path_;
};

struct FileCase {
  const char* name;
  std::string content;
  std::string ident;
};

// Keeps failure messages short, as a content here can exceed 196,000 bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class IdentOfFile : public IdentFile, public ::testing::WithParamInterface<FileCase> {};

TEST_P(IdentOfFile, IsReadFromTheBytes) {
  Write(GetParam().content);
  EXPECT_EQ(ReadPluginIdent(path_), GetParam().ident);
}

const std::string kIdent = "vorla_ups_megatec 2.3.4 (abc1234-dirty)";
// 65536 bytes. kBlock.substr(7) leaves 65529, so the boundary falls after "@(#)vor"; substr(30)
// leaves 65506, so it falls inside the ident, after "(a".
const std::string kBlock(1 << 16, 'z');  // the reader's block size

// An empty expected ident means that the file was readable but held no acceptable ident;
// unreadable paths throw instead, as the last two tests show. An ident counts only if a NUL ends
// it, and a rejected candidate must not stop the search, as DamagedThenGood checks. The explicit
// length 6 in Plain keeps the leading NUL in the string.
INSTANTIATE_TEST_SUITE_P(
    Files, IdentOfFile,
    ::testing::Values(
        FileCase{"Empty", "", ""},
        FileCase{"NoMarker",
                 "\x7f"
                 "ELF and nothing else",
                 ""},
        FileCase{"Plain", std::string("\0\1@(#)", 6) + kIdent + '\0' + "tail", kIdent},
        FileCase{"FirstOfTwo", "@(#)" + kIdent + '\0' + "@(#)vorla_ups_megatec 9 (x)" + '\0',
                 kIdent},
        FileCase{"OtherLibrarysMarker", "@(#)libother 1.0" + std::string(1, '\0'), ""},
        FileCase{"UnterminatedAtTheEnd", "@(#)" + kIdent, ""},
        FileCase{"BinaryInside",
                 "@(#)vorla_ups_megatec 1\x01"
                 "2" +
                     std::string(1, '\0'),
                 ""},
        FileCase{"TooLong", "@(#)vorla_ups_megatec " + std::string(300, '1') + '\0', ""},
        FileCase{"DamagedThenGood",
                 "@(#)vorla_ups_megatec \x02"
                 "@(#)" +
                     kIdent + '\0',
                 kIdent},
        FileCase{"MarkerAcrossBlocks", kBlock.substr(7) + "@(#)" + kIdent + '\0', kIdent},
        FileCase{"IdentAcrossBlocks", kBlock.substr(30) + "@(#)" + kIdent + '\0', kIdent},
        FileCase{"FarIntoTheFile", kBlock + kBlock + kBlock + "@(#)" + kIdent + '\0', kIdent}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// SetUp makes the folder but no file, so path_ does not exist here.
TEST_F(IdentFile, MissingFileIsAnError) { EXPECT_THROW(ReadPluginIdent(path_), PluginError); }

TEST_F(IdentFile, FolderIsAnError) { EXPECT_THROW(ReadPluginIdent(dir_), PluginError); }

}  // namespace
