// The test camera as a child process: tests/media/rtsp_camera.py (GStreamer's
// RTSP server) serving H.264 video and AAC audio on 127.0.0.1 and a free port.
// Freeze() stops it with its connections open (a hung camera), Kill() ends it
// without a goodbye (a lost one). It dies with the test process too.
// Header-only, for test programs and the pull bench, which define
// KVR_CAMERA_SCRIPT as the script's path.
#ifndef KVR_TESTS_MEDIA_CAMERA_FIXTURE_H_
#define KVR_TESTS_MEDIA_CAMERA_FIXTURE_H_

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvr_test {

class TestCamera {
 public:
  // `user`/`password` non-empty: the camera asks every client for them.
  // `port` non-zero: served there, so a camera restarted comes back at the
  // same URL.
  explicit TestCamera(const std::string& user = "", const std::string& password = "",
                      unsigned short port = 0) {
    const std::string portText = std::to_string(port);
    int out[2];
    const pid_t parent = ::getpid();
    pid_ = ::pipe(out) == 0 ? ::fork() : -1;
    if (pid_ == 0) {
      // A crashed test must not leave cameras behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      if (user.empty()) {
        ::execl("/usr/bin/python3", "python3", KVR_CAMERA_SCRIPT, "--port", portText.c_str(),
                nullptr);
      } else {
        ::execl("/usr/bin/python3", "python3", KVR_CAMERA_SCRIPT, "--user", user.c_str(),
                "--password", password.c_str(), "--port", portText.c_str(), nullptr);
      }
      ::_exit(127);
    }
    if (pid_ < 0) {
      error_ = "no pipe or no fork";
      return;
    }
    ::close(out[1]);
    // The camera prints its URL as its only line, in one write, once python
    // and GStreamer have started.
    pollfd ready{out[0], POLLIN, 0};
    FILE* in = ::fdopen(out[0], "r");
    char line[256] = "";
    if (::poll(&ready, 1, 10000) == 1 && std::fgets(line, sizeof line, in) != nullptr) {
      url_.assign(line, std::strcspn(line, "\n"));
    }
    std::fclose(in);
    if (url_.empty()) {
      error_ = "the camera printed no URL within 10 s";
      Kill();
    }
  }
  ~TestCamera() { Kill(); }
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  bool ok() const { return !url_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }
  // The URL with credentials in it: rtsp://user:password@host:port/path.
  std::string UrlWith(const std::string& user, const std::string& password) const {
    const size_t host = url_.find("://") + 3;
    return url_.substr(0, host) + user + ":" + password + "@" + url_.substr(host);
  }

  void Freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string error_;
};

}  // namespace kvr_test

#endif  // KVR_TESTS_MEDIA_CAMERA_FIXTURE_H_
