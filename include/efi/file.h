// Simple File System and File protocols, and the file information record, as
// the UEFI specification lays them out.
#pragma once

#include "efi/system_table.h"
#include "efi/types.h"

// Gives the binary layout for reading and writing files through firmware. Control starts at a
// volume's OpenVolume, which yields the root directory as an EFI_FILE_PROTOCOL; Open on that
// handle yields more handles of the same type, and each is released with its own Close. Both
// protocols are tables of function pointers that take the table itself as first argument. The
// asserts pin the offsets, because firmware fills these tables and a shifted member would call the
// wrong function.
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Passed as information_type to GetInfo or SetInfo, it selects the EFI_FILE_INFO record as the
// buffer's format.
inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
// Marks a table that goes on past Flush. Compare Revision with this before using OpenEx or its
// siblings: a revision 1 table ends at byte 88, so their slots would be read from beyond it.
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;

// Open modes.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// The top bit is combined with the read and write bits, so creating a file takes
// 0x8000000000000003. The attributes argument of Open matters just in that case.
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

// File attributes.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x08;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;
// The OR of the attributes above without EFI_FILE_RESERVED: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 =
// 0x37.
inline constexpr UINT64 EFI_FILE_VALID_ATTR = 0x37;

// The request and result of one Ex call. With an event set, the call may return before the
// transfer ends, so the token and its Buffer must stay alive until Event is signalled; Status and
// BufferSize are final from then on.
struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  void *Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle,
                           const CHAR16 *file_name, UINT64 open_mode, UINT64 attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
  // Closes the handle as well, even when the file could not be deleted, so no Close may follow.
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *self);
  // On entry *buffer_size is the capacity in bytes, on return the count read. Zero with success
  // means end of file, or the end of the entries when the handle is a directory.
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, const void *buffer);
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *self, UINT64 *position);
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *self, UINT64 position);
  // Call it first with a small or zero size: EFI_BUFFER_TOO_SMALL comes back with the needed size
  // in *buffer_size. The name's length varies, so sizeof(EFI_FILE_INFO) alone is too little.
  EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type,
                              UINTN *buffer_size, void *buffer);
  EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type,
                              UINTN buffer_size, const void *buffer);
  EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *self);
  // Revision 2 members.
  EFI_STATUS(EFIAPI *OpenEx)(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle,
                             const CHAR16 *file_name, UINT64 open_mode, UINT64 attributes,
                             EFI_FILE_IO_TOKEN *token);
  EFI_STATUS(EFIAPI *ReadEx)(EFI_FILE_PROTOCOL *self, EFI_FILE_IO_TOKEN *token);
  EFI_STATUS(EFIAPI *WriteEx)(EFI_FILE_PROTOCOL *self, EFI_FILE_IO_TOKEN *token);
  EFI_STATUS(EFIAPI *FlushEx)(EFI_FILE_PROTOCOL *self, EFI_FILE_IO_TOKEN *token);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 16);
static_assert(offsetof(EFI_FILE_PROTOCOL, Delete) == 24);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 40);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetPosition) == 48);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 56);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetInfo) == 72);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 88);
static_assert(offsetof(EFI_FILE_PROTOCOL, ReadEx) == 96);
static_assert(offsetof(EFI_FILE_PROTOCOL, WriteEx) == 104);
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 112);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// The fixed part of the file information record. The NUL-terminated UTF-16
// file name follows it directly (at offset SIZE_OF_EFI_FILE_INFO), and Size
// counts the record with its name.
struct EFI_FILE_INFO {
  // In bytes. For the name "a.txt", five characters and the NUL take 12 bytes, so Size is 80 + 12
  // = 92.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
};
// Three 8-byte sizes, three 16-byte times and the 8-byte attribute: 24 + 48 + 8 = 80.
inline constexpr UINTN SIZE_OF_EFI_FILE_INFO = 80;
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, PhysicalSize) == 16);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, LastAccessTime) == 40);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(sizeof(EFI_FILE_INFO) == SIZE_OF_EFI_FILE_INFO);
