// Writes what it was started with to the file named by its first argument: uid, gid, groups,
// current folder, number of environment variables and parent process id, one per line.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* f = std::fopen(argv[1], "w");
  if (!f) return 3;
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  std::fprintf(f, "%u\n%u\n", getuid(), getgid());
  for (gid_t g : groups)
    std::fprintf(f, "%u ", g);
  char cwd[PATH_MAX] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  int count = 0;
  for (char** e = environ; e && *e; ++e)
    ++count;
  std::fprintf(f, "\n%s\n%d\n%d\n", cwd, count, static_cast<int>(getppid()));
  std::fclose(f);
  return 0;
}
