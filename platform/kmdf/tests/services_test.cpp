// File and registry services as the driver uses them: key handles relative
// to a parent, value queries that report the size they need, firmware
// files read to their end, handles that close once.
#include <fstream>

#include "fixture.h"

namespace {

// RtlInitUnicodeString stores a pointer to the text without copying it, so the text must outlive
// the Name.
struct Name {
  UNICODE_STRING u;
  explicit Name(const wchar_t* text) { RtlInitUnicodeString(&u, text); }
};

// The result points into name, which must live as long as the attributes are used; the non-const
// reference keeps temporaries out. With a null root the name is a full path, otherwise it is
// relative to that handle.
OBJECT_ATTRIBUTES attributesOf(Name& name, HANDLE root) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name.u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return oa;
}

}  // namespace

TEST_F(KernelHostTest, RegistryValuesThroughKeyHandles) {
  Name service(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kcap");
  OBJECT_ATTRIBUTES oa = attributesOf(service, nullptr);
  HANDLE parent = nullptr;
  ASSERT_EQ(ZwOpenKey(&parent, KEY_READ, &oa), STATUS_SUCCESS);
  Name region(L"Region");
  oa = attributesOf(region, parent);
  HANDLE key = nullptr;
  ULONG disposition = 0;
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_VOLATILE, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));

  Name value(L"Name");
  wchar_t text[] = L"kcap0";
  // sizeof text includes the terminating zero, which the check below needs when it reads the data
  // back as a plain wide string.
  ASSERT_EQ(ZwSetValueKey(key, &value.u, 0, REG_SZ, text, sizeof text), STATUS_SUCCESS);
  ULONG need = 0;
  uint8_t header[8];
  // Eight bytes do not even hold the fixed part of the structure. The call fails but still reports
  // the full size in need.
  EXPECT_EQ(ZwQueryValueKey(key, &value.u, KeyValueFullInformation, header, sizeof header, &need),
            STATUS_BUFFER_TOO_SMALL);
  std::vector<uint8_t> info(need);
  // One byte short: the fixed part fits and the data does not, which gives a different status from
  // the case above.
  EXPECT_EQ(ZwQueryValueKey(key, &value.u, KeyValueFullInformation, info.data(), need - 1, &need),
            STATUS_BUFFER_OVERFLOW);
  ASSERT_EQ(ZwQueryValueKey(key, &value.u, KeyValueFullInformation, info.data(), need, &need), STATUS_SUCCESS);
  auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(info.data());
  EXPECT_EQ(full->Type, static_cast<ULONG>(REG_SZ));
  // DataOffset counts from the start of the structure, not from its end.
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(info.data() + full->DataOffset)), L"kcap0");

  EXPECT_EQ(ZwDeleteValueKey(key, &value.u), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(key, &value.u), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwSetValueKey(key, &value.u, 0, REG_SZ, text, sizeof text), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwClose(parent), STATUS_SUCCESS);
}

TEST_F(KernelHostTest, FilesAreReadToTheirEnd) {
  std::string path = root_ + "/image.bin";
  // The temporary stream is closed at the end of this statement, so all ten bytes are in the file
  // before it is opened below.
  std::ofstream(path) << "0123456789";
  std::wstring wide = L"\\??\\" + std::wstring(path.begin(), path.end());
  Name name(wide.c_str());
  OBJECT_ATTRIBUTES oa = attributesOf(name, nullptr);
  IO_STATUS_BLOCK iosb;
  HANDLE file = nullptr;
  ASSERT_EQ(ZwOpenFile(&file, GENERIC_READ, &oa, &iosb, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION st;
  ASSERT_EQ(ZwQueryInformationFile(file, &iosb, &st, sizeof st, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(st.EndOfFile.QuadPart, 10);
  char buf[8];
  LARGE_INTEGER at;
  at.QuadPart = 4;
  ASSERT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, &at, nullptr), STATUS_SUCCESS);
  // From offset 4 only 10 - 4 = 6 bytes are left. A read shorter than the buffer still succeeds,
  // while one that starts at offset 10 reports the end of the file.
  EXPECT_EQ(iosb.Information, 6u);
  EXPECT_EQ(std::string(buf, 6), "456789");
  at.QuadPart = 10;
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, &at, nullptr), STATUS_END_OF_FILE);
  EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, &at, nullptr), STATUS_INVALID_HANDLE);

  std::wstring dir = L"\\??\\" + std::wstring(root_.begin(), root_.end());
  Name dirName(dir.c_str());
  oa = attributesOf(dirName, nullptr);
  EXPECT_EQ(ZwOpenFile(&file, GENERIC_READ, &oa, &iosb, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE),
            STATUS_FILE_IS_A_DIRECTORY);
}
