// cli_filelock.h - an exclusive lock around the read-modify-write-rename of
// one of dsmpl's own files, so that processes running at the same time do
// not lose each other's changes.
#ifndef DSMPL_CLI_FILELOCK_H
#define DSMPL_CLI_FILELOCK_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dsmpl_cli {

// Holds flock(LOCK_EX) on "PATH.lock" (made with mode 0600 in a folder made
// with mode 0700) while it lives. The lock file stays: removing it would let
// two processes lock two different files.
class FileLock {
public:
    explicit FileLock(const std::string &path) {
        std::string lock = path + ".lock";
        size_t slash = lock.rfind('/');
        if (slash != std::string::npos) {
            std::string dir = lock.substr(0, slash);
            for (size_t i = 1; i <= dir.size(); ++i)
                if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0700);
        }
        fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = "cannot lock " + path + ": " + strerror(errno);
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = "cannot lock " + path + ": " + strerror(errno);
            close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    bool held() const { return fd_ >= 0; }
    const std::string &error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

}  // namespace dsmpl_cli

#endif
