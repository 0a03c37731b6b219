// The floor is only a floor if it does the same work: before anything is
// measured, the reference conversion and the plug-in convert a table of
// replies and must leave the same record bytes.
#pragma once

#include <ostream>

// Writes every disagreement to `report`; true when there is none.
bool ReferenceAgreesWithPlugin(std::ostream& report);
