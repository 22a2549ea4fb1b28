#pragma once
// File content copied inside the kernel, never through a user-space buffer.
namespace tvcr::rebrand {

// Copies from the current offset of `in` to its end into `out`: copy_file_range, or sendfile
// where the file systems do not allow it. Returns 0 or the error number.
int copy_contents(int in, int out);

}  // namespace tvcr::rebrand
