// SPDX-License-Identifier: MIT
// The floor of a safe replacement, for the benchmark: what any tool that
// never leaves an output half written must do, and nothing else. Reads
// IN, writes its bytes unchanged to tv.$$$ (created 0600, beside OUT in the
// current directory), syncs it, renames it over OUT and syncs the
// directory.
//
// usage: safe_replace IN OUT
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void fail(const char *what) {
  perror(what);
  exit(1);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: safe_replace IN OUT\n");
    return 2;
  }
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(argv[1]);
  const int temp = open("tv.$$$", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (temp < 0) fail("tv.$$$");
  static char buffer[1 << 19];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0) fail("read");
    if (got == 0) break;
    for (ssize_t written = 0; written < got;) {
      const ssize_t done = write(temp, buffer + written, (size_t)(got - written));
      if (done < 0) fail("write");
      written += done;
    }
  }
  if (fsync(temp) != 0 || close(temp) != 0) fail("fsync");
  close(in);
  if (rename("tv.$$$", argv[2]) != 0) fail("rename");
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) fail("directory");
  close(dir);
  return 0;
}
