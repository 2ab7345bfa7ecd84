// The icon set compiled into the executable, smallest first: the resource paths of one PNG per
// size. The first is the default window icon. The 512 x 512 image of the set is installed for the
// desktop's menus only: the toolkit caps a window's icon property at 262144 values, and with that
// image the sizes would not fit together.
#pragma once

#include <array>

namespace talvo::config {

inline constexpr std::array<const char*, 4> kWindowIconResources = {
    "/talvo/icons/32x32.png",
    "/talvo/icons/64x64.png",
    "/talvo/icons/128x128.png",
    "/talvo/icons/256x256.png",
};

}  // namespace talvo::config
