// Reads the lines a replay answers with.
#pragma once

#include <string>
#include <vector>

// Each line without its newline, and without a carriage return before it, so
// files captured with CR LF endings replay as the unit sent them. A last line
// without a newline counts. False, with a reason in error, if path cannot be
// read.
bool LoadReplayLines(const std::string& path, std::vector<std::string>& lines, std::string& error);

// An answer to I or F as a file holds it: every byte as it is (a NUL, an ESC,
// a line feed within it too), but for one newline at the end. False, with a
// reason in error, if path cannot be read.
bool LoadAnswerFile(const std::string& path, std::string& answer, std::string& error);
