// The document of a fax request from the shared block. The block is writable by every local
// user, so its path is only a hint: the file is opened once, without following any link below
// the fax service's spool folder, its real location is checked on the open descriptor, and the
// transfer reads that descriptor (through its /proc/self/fd name), never the path again.
#pragma once

#include <string>

namespace kd::client {

// Opens `path`, which must name a regular file inside the spool folder ("faxspool" in the public
// documents folder). Returns the descriptor (close-on-exec, read only), or -1 with the reason.
int OpenSpooledDocument(const char* path, std::string* why);

// The name under which this process reads an open descriptor: "/proc/self/fd/<fd>".
std::string DescriptorPath(int fd);

}  // namespace kd::client
