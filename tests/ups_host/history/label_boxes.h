// The limit labels of a drawn chart as boxes, estimated as the charts
// estimate their text: a character 6 px wide, a font size high above the
// baseline and a quarter of it below. A chart whose labels are readable has
// no two boxes that meet and none outside its plot.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace ups_host {

struct LabelBox {
  std::string words;
  double left, right, top, bottom;
};

// The labels in `svg` (one plot of it: its first axis), their text anchored
// at its end, in a font of `font_size`.
inline std::vector<LabelBox> LimitLabelBoxes(const std::string& svg, double font_size) {
  std::vector<LabelBox> boxes;
  const std::regex label(
      "<text class=\"limit-label\" x=\"([-0-9.]+)\" y=\"([-0-9.]+)\" text-anchor=\"end\"[^>]*>"
      "([^<]*)</text>");
  for (std::sregex_iterator it(svg.begin(), svg.end(), label), end; it != end; ++it) {
    const std::string words = (*it)[3].str();
    std::size_t chars = 0;  // UTF-8 code points
    for (unsigned char c : words) chars += (c & 0xC0) != 0x80;
    const double x = std::stod((*it)[1].str());
    const double y = std::stod((*it)[2].str());
    boxes.push_back(
        {words, x - 6.0 * static_cast<double>(chars), x, y - font_size, y + font_size / 4});
  }
  return boxes;
}

// No two of `svg`'s limit labels meet, and each is within the plot its axis
// path ("M left top V bottom H right") bounds: not over the step strip above it.
inline void ExpectLabelsApart(const std::string& svg, double font_size) {
  std::smatch axis;
  ASSERT_TRUE(std::regex_search(
      svg, axis,
      std::regex("class=\"axis\" d=\"M([-0-9.]+) ([-0-9.]+) V([-0-9.]+) H([-0-9.]+)\"")));
  const double left = std::stod(axis[1].str());
  const double top = std::stod(axis[2].str());
  const double bottom = std::stod(axis[3].str());
  const double right = std::stod(axis[4].str());
  const std::vector<LabelBox> boxes = LimitLabelBoxes(svg, font_size);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const LabelBox& a = boxes[i];
    EXPECT_TRUE(a.left >= left && a.right <= right && a.top >= top && a.bottom <= bottom)
        << "\"" << a.words << "\" is off the plot";
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      const LabelBox& b = boxes[j];
      const bool meet =
          a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      EXPECT_FALSE(meet) << "\"" << a.words << "\" and \"" << b.words << "\" overlap";
    }
  }
}

}  // namespace ups_host
