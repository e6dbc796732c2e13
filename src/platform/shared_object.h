// The check every named shared-memory object of the platform layer passes
// before it is mapped.
#pragma once

#include <sys/stat.h>

namespace bbPlatform {

// Keeps the object open on fd only when it is a regular file of this user
// that nobody else can write, and fills st from it. Otherwise the last
// error is set (EACCES for an object that fails the check), fd is closed
// and the answer is false.
bool VetSharedObject(int fd, struct stat& st);

}  // namespace bbPlatform
