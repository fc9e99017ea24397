#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "Setup.Bootstrapper/Program.h"

int main(int argc, char** argv) {
    // Descriptors 0-2 closed by the caller would otherwise be taken by the
    // first files opened here, and records meant for standard output would
    // land in them.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    // A closed output pipe must end a write with EPIPE, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every directory and file setup makes gets the mode it asks for,
    // whatever mask the caller left (under 000 a root made 0777 would let
    // any user swap what the next run reads there). Programs setup starts
    // inherit it.
    ::umask(022);
    // Large blocks (an archive's directory read, the lists made from it) are
    // mapped apart and go back to the system once freed. glibc would
    // otherwise raise this bound past the size of the first such block freed
    // and serve the next ones from the heap, where the reading of the offline
    // payload at input resolution and its extraction would each leave pieces
    // in the way of the other's: the install's peak memory grew by a tenth.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::vector<std::string> args(argv + 1, argv + argc);
    Setup::Bootstrapper::Program::HideSecretArguments(argc, argv);
    return Setup::Bootstrapper::Program::Main(args);
}
