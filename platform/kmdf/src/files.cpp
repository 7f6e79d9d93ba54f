// File services: the driver reads its firmware images through file handles
// ("\??\" paths are the host's own).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "host.h"
#include "rtl.h"

using namespace kcap::kmdf;

namespace {
// Opens, measures and reads ordinary host files on behalf of the driver. ZwOpenFile turns an
// object name into a read-only descriptor and stores it in the host's object table as a file
// entry. The query and read calls get the descriptor back through fileOfHandle, which refuses
// unknown handles and handles of another type. None of these calls closes the descriptor; it stays
// with the table entry.
bool fileOfHandle(HANDLE handle, int* fd) {
  HandleEntry e;
  if (!g_host->objects.get(handle, &e) || e.type != HandleEntry::kFileHandle) return false;
  *fd = e.fd;
  return true;
}
}  // namespace

NTSTATUS ZwOpenFile(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES oa, PIO_STATUS_BLOCK iosb, ULONG, ULONG options) {
  std::string path = toUtf8(oa->ObjectName);
  const std::string prefix = "\\??\\";
  if (path.compare(0, prefix.size(), prefix) == 0) path = path.substr(prefix.size());
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    iosb->Status = STATUS_OBJECT_NAME_NOT_FOUND;
    return iosb->Status;
  }
  // A read-only open would succeed on a directory, so the type is checked beforehand.
  if ((options & FILE_NON_DIRECTORY_FILE) && S_ISDIR(st.st_mode)) {
    iosb->Status = STATUS_FILE_IS_A_DIRECTORY;
    return iosb->Status;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    iosb->Status = STATUS_ACCESS_DENIED;
    return iosb->Status;
  }
  HandleEntry e;
  e.type = HandleEntry::kFileHandle;
  e.fd = fd;
  *handle = g_host->objects.add(e);
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = 1;  // FILE_OPENED
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS cls) {
  int fd;
  if (!fileOfHandle(handle, &fd)) return STATUS_INVALID_HANDLE;
  if (cls != FileStandardInformation || length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INVALID_PARAMETER;
  struct stat st;
  if (fstat(fd, &st) != 0) return STATUS_UNSUCCESSFUL;
  auto* f = static_cast<FILE_STANDARD_INFORMATION*>(info);
  std::memset(f, 0, sizeof *f);
  f->EndOfFile.QuadPart = st.st_size;
  // st_blocks counts units of 512 bytes, so 8 blocks give 4096.
  f->AllocationSize.QuadPart = st.st_blocks * 512;
  f->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = sizeof *f;
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE handle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                    PLARGE_INTEGER offset, PULONG) {
  int fd;
  if (!fileOfHandle(handle, &fd)) return STATUS_INVALID_HANDLE;
  // With an offset, pread leaves the descriptor's position alone; without one, successive reads
  // move along it.
  ssize_t r = offset ? ::pread(fd, buffer, length, offset->QuadPart) : ::read(fd, buffer, length);
  if (r < 0) {
    iosb->Status = STATUS_UNSUCCESSFUL;
    iosb->Information = 0;
  } else if (r == 0 && length > 0) {
    iosb->Status = STATUS_END_OF_FILE;
    iosb->Information = 0;
  } else {
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = static_cast<ULONG_PTR>(r);
  }
  return iosb->Status;
}
