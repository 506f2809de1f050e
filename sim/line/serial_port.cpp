/*
 * Opens a terminal device raw and non-blocking, and moves bytes through it without ever waiting in
 * a read or write. open() first establishes 57600 8N1, then applies other settings through
 * set_settings(), which also decides whether error marks will appear in the input. Output goes
 * through one queue: write() appends, flush() sends what the device takes, and wait() asks for
 * room while anything is left. A fatal error on any of these paths ends in lost(), after which
 * reads, writes and line changes do nothing until the next open().
 */
#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "parse_number.h"

namespace sim {

namespace {

std::string reason() { return std::strerror(errno); }

// "/dev/fd/N": a descriptor the caller already holds.
bool inherited_fd(const std::string &path, int &fd) {
  static const std::string kPrefix = "/dev/fd/";
  if (path.rfind(kPrefix, 0) != 0) return false;
  unsigned long long n = 0;
  // "/dev/fd/7" gives 7; "/dev/fd/7x" fails here and is then opened as an ordinary path.
  if (!parse_uint(path.substr(kPrefix.size()), 1 << 20, n)) return false;
  fd = static_cast<int>(n);
  return true;
}

}  // namespace

const char *reset_line_name(ResetLine r) {
  switch (r) {
    case ResetLine::Dtr: return "dtr";
    case ResetLine::Rts: return "rts";
    case ResetLine::None: return "none";
  }
  return "?";
}

SerialPort::~SerialPort() { close(); }

// Resetting fd_ makes a second call harmless, so open(), its failure paths and the destructor can
// all call this.
void SerialPort::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string LineSettings::name() const {
  return std::to_string(baud) + " 8" + std::string(1, parity) + std::to_string(stop_bits);
}

namespace {

speed_t speed_of(unsigned baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    // B0 stands for an unsupported rate; set_settings() must refuse it, since setting B0 on a
    // terminal means hang up.
    default: return B0;
  }
}

}  // namespace

bool SerialPort::set_settings(const LineSettings &ls) {
  termios t{};
  if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) return false;
  const speed_t sp = speed_of(ls.baud);
  if (sp == B0) return false;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  if (ls.parity != 'N') t.c_cflag |= PARENB | (ls.parity == 'O' ? PARODD : 0);
  if (ls.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNPAR | ISTRIP | PARMRK | INPCK);
  if (ls.parity != 'N') t.c_iflag |= INPCK | PARMRK;
  termios check{};
  // tcsetattr() succeeds if it could make even one of the changes, so rate and character size are
  // read back and compared.
  if (::cfsetispeed(&t, sp) != 0 || ::cfsetospeed(&t, sp) != 0 || ::tcsetattr(fd_, TCSANOW, &t) != 0 ||
      ::tcgetattr(fd_, &check) != 0 || ::cfgetospeed(&check) != sp || (check.c_cflag & CSIZE) != CS8)
    return false;
  // A device that drops parity is still accepted, unlike one with the wrong rate; LineCarrier then
  // takes its bytes as they are, without looking for marks.
  carries_parity_ = ls.parity == 'N' || (check.c_cflag & PARENB);
  if (!carries_parity_) {  // nothing is ever marked then, and a data 0xFF must not be doubled
    t.c_iflag &= ~static_cast<tcflag_t>(PARMRK | INPCK);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
  }
  settings_ = ls;
  return true;
}

bool SerialPort::open(const std::string &path, std::string &error, const LineSettings &settings) {
  close();
  path_ = path;
  gone_ = false;
  out_.clear();
  int given = -1;
  if (inherited_fd(path, given)) {
    // Works on a duplicate, so close() leaves the caller's own descriptor open; numbering from 3
    // keeps clear of the standard streams.
    fd_ = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
    if (fd_ >= 0) {
      const int fl = ::fcntl(fd_, F_GETFL);
      if (fl < 0 || ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK) < 0) close();
    }
  } else {
    // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd_ < 0) {
    error = "cannot open " + path + ": " + reason();
    return false;
  }
  if (!::isatty(fd_)) {
    error = "cannot use " + path + ": not a serial device or terminal";
    close();
    return false;
  }
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) {
    // The message is built before close(), which could change errno.
    error = "cannot configure " + path + ": " + reason();
    close();
    return false;
  }
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  // CLOCAL ignores the carrier line, so an adapter without one wired still works; CREAD enables
  // the receiver.
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN 1 with O_NONBLOCK: "nothing yet" reads as EAGAIN, and 0 means hung up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  termios check{};
  if (::cfsetispeed(&t, B57600) != 0 || ::cfsetospeed(&t, B57600) != 0 || ::tcsetattr(fd_, TCSANOW, &t) != 0 ||
      ::tcgetattr(fd_, &check) != 0) {
    error = "cannot configure " + path + " for 57600 bit/s 8N1: " + reason();
    close();
    return false;
  }
  if (::cfgetospeed(&check) != B57600 || (check.c_cflag & CSIZE) != CS8 || (check.c_cflag & (PARENB | CSTOPB))) {
    error = "cannot configure " + path + ": the device refused 57600 bit/s 8N1";
    close();
    return false;
  }
  settings_ = LineSettings{};
  carries_parity_ = true;
  if (!(settings == LineSettings{}) && !set_settings(settings)) {
    error = "cannot configure " + path + " for " + settings.name() + ": " + reason();
    close();
    return false;
  }
  // Others keep their hands off an adapter in use (no effect on a pseudo-terminal master).
  (void)::ioctl(fd_, TIOCEXCL);
  int bits = 0;
  // The query's success is the test: a device that cannot report modem lines is taken to have
  // none, and set_line() then returns false.
  modem_lines_ = ::ioctl(fd_, TIOCMGET, &bits) == 0;
  // Bytes left over from an earlier user of the line are not ours.
  (void)::tcflush(fd_, TCIFLUSH);
  return true;
}

bool SerialPort::set_line(ModemLine line, bool asserted) {
  if (!is_open() || gone_ || !modem_lines_) return false;
  int bit = line == ModemLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
  if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
    // These errors mean the device itself is gone; after others the port stays in use and just
    // this change fails.
    if (errno == EIO || errno == ENXIO || errno == ENODEV) lost(reason());
    return false;
  }
  return true;
}

void SerialPort::lost(const std::string &why) {
  // The first failure's reason is kept; later ones do not overwrite it.
  if (gone_) return;
  gone_ = true;
  gone_reason_ = path_ + " went away (" + why + ")";
  out_.clear();
}

bool SerialPort::read_available(std::vector<std::uint8_t> &out) {
  if (!is_open() || gone_) return false;
  std::uint8_t buf[512];
  // Reads until the device has nothing more. Bytes appended before a hang-up stay in out even
  // though the result is false.
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    if (n == 0) {
      lost("hung up");
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    lost(reason());
    return false;
  }
}

void SerialPort::write(std::span<const std::uint8_t> bytes) {
  if (!is_open() || gone_) return;
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  flush();
}

bool SerialPort::flush() {
  if (!is_open() || gone_) return false;
  while (!out_.empty()) {
    std::uint8_t buf[512];
    std::size_t n = 0;
    // A deque is not contiguous, so bytes are copied out in blocks: 1300 queued go as 512, 512 and
    // 276 if the device takes them all. After a short write just the accepted bytes are erased,
    // which keeps the order.
    for (auto it = out_.begin(); it != out_.end() && n < sizeof buf; ++it) buf[n++] = *it;
    const ssize_t w = ::write(fd_, buf, n);
    if (w > 0) {
      out_.erase(out_.begin(), out_.begin() + w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // A full device is no failure: the rest stays queued for a later flush().
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    lost(w == 0 ? std::string("write refused") : reason());
    return false;
  }
  return true;
}

void SerialPort::wait(int timeout_ms, int also_fd) {
  pollfd p[2]{};
  nfds_t n = 0;
  if (is_open() && !gone_) {
    p[n].fd = fd_;
    // Room is asked for just while output is queued; otherwise a writable device would end each
    // wait at once.
    p[n].events = static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
    ++n;
  }
  // With the device closed or gone this lands in p[0], which is why the hang-up test below
  // compares the descriptor first.
  if (also_fd >= 0) {
    p[n].fd = also_fd;
    p[n].events = POLLIN;
    ++n;
  }
  // With nothing to poll it still sleeps the full time, so a caller's loop does not spin.
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return;
  }
  const int r = ::poll(p, n, timeout_ms);
  // A hung-up line wakes poll at once; the next read tells it went away. A
  // pseudo-terminal master whose other side is not open yet reports the same,
  // so it is not taken as gone here.
  if (r > 0 && n > 0 && p[0].fd == fd_ && (p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLIN))
    ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
}

}  // namespace sim
