// The floor the plug-in's reply conversion is measured against: the same held
// bytes into the same record bytes, with only what a conversion needs. No copy
// of the text, no list of fields, no allocation, no stream.
#pragma once

#include <cstddef>

#include "ups_megatec/megatec_record.h"

// Converts a held reply (every byte before its carriage return) into bytes 4
// to 32 of `record`, reading fields 1 to 8 of the text between the first and
// the last byte held. Returns false, leaving the record alone, when the reply
// is shorter than two bytes or its text has fewer than eight fields.
bool ReferenceConvert(const unsigned char* held, std::size_t length,
                      VORLA_UPS_MEGATEC_Data_t& record);
