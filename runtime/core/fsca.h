// The sine and cosine values of the guest's FSCA instruction.
#pragma once

namespace velt::sh4::detail {

// 65536 (sine, cosine) pairs, 131072 floats; pair i is the angle
// i * 2 pi / 65536. Built on first use, thread-safely.
const float* fsca_table();

}  // namespace velt::sh4::detail
