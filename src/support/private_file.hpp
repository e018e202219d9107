// Replacing a small private file (the sealed session, the sealing key) in
// one step, without trusting what sits in its folder: the bytes go to a new
// file of a unique name beside the target, created only if nothing is there
// and never through a link or into a FIFO, which is synced, renamed onto the
// target, and the folder synced. A reader sees the old file or the new one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace velk::support::private_file {

// "<stem>.<16 hex digits>.tmp", a name no earlier write has used.
std::string temporary_name(std::string_view stem);
// The stem a temporary file was named after: "x" for "x.<16 hex>.tmp" and
// for the older "x.tmp"; none for any other name.
std::optional<std::string_view> temporary_stem(std::string_view name);

// Removes from `dir` the regular temporary files whose stem `ours` accepts,
// which a write interrupted by the end of an earlier run left behind. What
// is not a regular file under such a name is not ours to delete: it is left
// where it is and counted in the answer.
int remove_stale_temporaries(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours);

// Writes `bytes` as the whole new content of `target` (its folder must
// exist), with `mode` for a new file and, when given, `modified` (nanoseconds
// since the epoch) as its time of last change, set before it is published.
// Anything found at the temporary name is left as it is and fails the
// write; a temporary file of ours is removed on any failure.
velk_core::Status<std::error_code> replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                           std::optional<std::int64_t> modified = std::nullopt);

}  // namespace velk::support::private_file
