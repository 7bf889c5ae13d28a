// Low-level C runtime I/O of the simulated platform: the translation mode of
// a descriptor. On the real platform a descriptor in text mode turns every
// line feed written into CR LF; the simulated C streams never translate, so
// every descriptor behaves in binary mode whatever _setmode records. Programs
// whose texts carry their own line ends still call _setmode(_O_BINARY) as
// they must on the real platform. The mode constants live in the real
// platform's <fcntl.h>; they are here so that the host's <fcntl.h> stays
// the host's.

#ifndef TOLVA_SIM_WIN32_IO_H_
#define TOLVA_SIM_WIN32_IO_H_

#include <stdio.h>

#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

inline int _fileno(FILE* stream) {
  return fileno(stream);
}

// Records `mode` (_O_TEXT or _O_BINARY) for the descriptor and answers the
// mode it had (descriptors start in text mode); -1 with errno EINVAL for
// another mode or a descriptor that is not open.
int _setmode(int fd, int mode);

#endif  // TOLVA_SIM_WIN32_IO_H_
