#include "src/web_api/body.hpp"

#include <unistd.h>

namespace zederid_or::web_api {

FileBody::FileBody(int fd, std::uint64_t offset, std::uint64_t length)
    : fd_(new int(fd),
          [](const int* p) {
            if (*p >= 0) ::close(*p);
            delete p;
          }),
      offset_(offset),
      length_(length) {}

}  // namespace zederid_or::web_api
