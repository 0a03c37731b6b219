// The unit's answers in their exact line form, without the carriage return.
#pragma once

#include <cstddef>
#include <string>

#include "sim/unit_model.h"

// A status reply is always this long before its carriage return.
constexpr std::size_t kStatusReplyLength = 46;

// "(MMM.M NNN.N PPP.P QQQ RR.R S.SS TT.T b7b6b5b4b3b2b1b0": every value is
// rounded to its field's precision and clamped into what the field can show,
// so the reply keeps its fixed width whatever the reading holds.
std::string FormatStatusReply(const Reading& reading);

// True when text has exactly the form FormatStatusReply produces.
bool IsStatusReply(const std::string& text);

// Answers to the unit information ("I") and rating ("F") inquiries; the
// model is cut to its ten columns.
std::string FormatInfoReply(const std::string& model = "SIM-1000");
std::string FormatRatingReply(Mains mains);
