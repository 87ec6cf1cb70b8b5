#pragma once
// The Windows layer's names for the UTF-8 <-> UTF-16 conversion, which lives in util
// so that util's own Windows code needs nothing from this layer.

#include "util/utf16_windows.h"

namespace orlo::win {

using orlo::narrow;
using orlo::widen;

}  // namespace orlo::win
