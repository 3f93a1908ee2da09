#pragma once

#include <cstddef>
#include <string>

// Opens a data file for reading only when it is a regular file. A FIFO or a
// device named like a data file is refused without waiting: opening a FIFO
// for reading would block until a writer comes. Returns the descriptor
// (close-on-exec, blocking) or -1, with errno set (EINVAL for a file that is
// not a regular one).
int OpenRegularFile(const std::string& path);

// Writes every byte, going on after a signal and after short writes; false on
// the first error (errno says which).
bool WriteAll(int fd, const void* data, size_t size);
