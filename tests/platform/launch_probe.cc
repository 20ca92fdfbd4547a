// Writes what it was started with to the file named by its first argument: uid, gid, groups,
// current folder, number of environment variables and parent process id, one per line. The file
// appears whole: it is written under another name first.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string part = std::string(argv[1]) + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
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
  if (std::fclose(f) != 0 || std::rename(part.c_str(), argv[1]) != 0) return 4;
  return 0;
}
