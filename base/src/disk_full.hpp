// The file layer's side of set_disk_full_at, shared by its two forms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace yol {

// How many of `wanted` bytes a file that holds `written` may still take: all of them unless a
// full disk was set; 0 means the write fails with ENOSPC.
std::size_t room_to_write(std::uint64_t written, std::size_t wanted);

}  // namespace yol
