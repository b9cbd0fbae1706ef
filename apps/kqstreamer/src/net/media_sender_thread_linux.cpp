#include "net/media_sender_thread.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace kq {

void name_current_thread(const char* name) {
  std::string shortened(name, strnlen(name, 15));  // the system keeps 15 bytes
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace kq
