#include "platform/st_tape.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// What the drive can do, as Windows reports it for a drive the st driver serves.
constexpr DWORD kStFeaturesHigh = TAPE_DRIVE_LOAD_UNLOAD | TAPE_DRIVE_SET_BLOCK_SIZE | TAPE_DRIVE_LOGICAL_BLK |
                                  TAPE_DRIVE_END_OF_DATA | TAPE_DRIVE_FILEMARKS | TAPE_DRIVE_WRITE_FILEMARKS;

class StTape : public TapeDrive {
 public:
  StTape(int fd, bool read_only) : fd_(fd), read_only_(read_only) {}
  ~StTape() override { ::close(fd_); }

  DWORD drive_parameters(TAPE_GET_DRIVE_PARAMETERS& out) override {
    out = TAPE_GET_DRIVE_PARAMETERS{};
    mtget status{};
    if (::ioctl(fd_, MTIOCGET, &status) != 0) return failure(StRequest::kParameters);
    out.DefaultBlockSize = static_cast<DWORD>((status.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
    out.MaximumBlockSize = 1u << 24;  // the driver splits nothing; the drive refuses what it cannot take
    out.MinimumBlockSize = 1;
    out.MaximumPartitionCount = 1;
    out.FeaturesLow = TAPE_DRIVE_GET_LOGICAL_BLK;
    out.FeaturesHigh = kStFeaturesHigh;
    return 0;
  }

  DWORD set_block_size(DWORD size) override { return op(MTSETBLK, static_cast<int>(size), StRequest::kParameters); }
  DWORD load() override { return op(MTLOAD, 1, StRequest::kLoad); }
  DWORD unload() override { return op(MTUNLOAD, 1, StRequest::kLoad); }
  DWORD rewind() override { return op(MTREW, 1, StRequest::kPosition); }

  DWORD space_file_marks(std::int32_t count) override {
    if (count == 0) return 0;
    // Backwards the st driver, as Windows, leaves the head before the mark.
    return count > 0 ? op(MTFSF, count, StRequest::kSpace) : op(MTBSF, -count, StRequest::kSpace);
  }

  DWORD space_end_of_data() override { return op(MTEOM, 1, StRequest::kPosition); }

  DWORD write_file_marks(DWORD count, bool long_marks) override {
    // The st driver knows one kind of mark: long ones are refused, as a
    // drive without them refuses, so callers fall back to the standard ones.
    if (long_marks) return ERROR_INVALID_FUNCTION;
    if (read_only_ && count) return ERROR_WRITE_PROTECT;
    return op(MTWEOF, static_cast<int>(count), StRequest::kMarks);  // 0 marks flush the buffer
  }

  DWORD read_block(void* buffer, DWORD length, DWORD& done) override {
    done = 0;
    const ssize_t got = ::read(fd_, buffer, length);
    if (got > 0) {
      done = static_cast<DWORD>(got);
      return 0;
    }
    return failure(StRequest::kRead, got == 0 ? 0 : errno);
  }

  DWORD write_block(const void* buffer, DWORD length, DWORD& done) override {
    done = 0;
    if (read_only_) return ERROR_WRITE_PROTECT;
    const ssize_t put = ::write(fd_, buffer, length);
    if (put >= 0) done = static_cast<DWORD>(put);
    if (put == static_cast<ssize_t>(length)) return 0;
    // A short write is the early warning of the end of the medium.
    return put >= 0 ? DWORD{ERROR_END_OF_MEDIA} : failure(StRequest::kWrite, errno);
  }

 private:
  DWORD op(short operation, int count, StRequest request) {
    mtop command{};
    command.mt_op = operation;
    command.mt_count = count;
    return ::ioctl(fd_, MTIOCTOP, &command) == 0 ? 0 : failure(request, errno);
  }

  DWORD failure(StRequest request) { return failure(request, errno); }

  DWORD failure(StRequest request, int error_number) {
    mtget status{};
    if (::ioctl(fd_, MTIOCGET, &status) != 0) {
      status = mtget{};
      status.mt_fileno = status.mt_blkno = 0;
    }
    return st_tape_error(request, error_number, status);
  }

  const int fd_;
  const bool read_only_;
};

}  // namespace

DWORD st_tape_error(StRequest request, int error_number, const mtget& status) {
  const long bits = status.mt_gstat;
  if (error_number == ENOMEDIUM || GMT_DR_OPEN(bits)) return ERROR_NO_MEDIA_IN_DRIVE;
  if (error_number == 0) {
    // A read of nothing: past the last data, or over a file mark.
    return GMT_EOD(bits) ? ERROR_NO_DATA_DETECTED : ERROR_FILEMARK_DETECTED;
  }
  switch (error_number) {
    case EROFS:
    case EACCES:
      return ERROR_WRITE_PROTECT;
    case ENOSPC:
      return request == StRequest::kRead || request == StRequest::kSpace ? ERROR_NO_DATA_DETECTED : ERROR_END_OF_MEDIA;
    case ENOMEM:
      return ERROR_MORE_DATA;  // the block is longer than the buffer
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOTTY:
    case ENOSYS:
      return ERROR_INVALID_FUNCTION;
    case EBUSY:
      return ERROR_BUSY;
    default:
      break;
  }
  // EIO and the rest: the status tells what the drive met.
  if ((request == StRequest::kWrite || request == StRequest::kMarks) && GMT_WR_PROT(bits)) return ERROR_WRITE_PROTECT;
  if (GMT_EOT(bits)) return ERROR_END_OF_MEDIA;
  if (GMT_EOD(bits)) return ERROR_NO_DATA_DETECTED;
  if (request == StRequest::kSpace && GMT_BOT(bits)) return ERROR_BEGINNING_OF_MEDIA;
  if (request == StRequest::kRead && GMT_EOF(bits)) return ERROR_FILEMARK_DETECTED;
  if (!GMT_ONLINE(bits)) return ERROR_NO_MEDIA_IN_DRIVE;
  // The driver forgets where it is when a new medium is reported.
  if (status.mt_fileno < 0) return ERROR_MEDIA_CHANGED;
  return ERROR_IO_DEVICE;
}

std::string st_tape_device(int number) { return "/dev/nst" + std::to_string(number); }

std::shared_ptr<TapeDrive> open_st_tape(int number, DWORD& error) {
  const std::string device = st_tape_device(number);
  struct stat st;
  if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // O_NONBLOCK lets an empty drive open, so loading can be asked for.
  bool read_only = false;
  int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && (errno == EROFS || errno == EACCES)) {
    read_only = true;
    fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    error = errno == EBUSY ? DWORD{ERROR_BUSY} : errno == ENOENT || errno == ENXIO ? DWORD{ERROR_FILE_NOT_FOUND}
                                                                                    : DWORD{ERROR_ACCESS_DENIED};
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  error = 0;
  return std::make_shared<StTape>(fd, read_only);
}

}  // namespace platform
