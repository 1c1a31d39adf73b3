// EFI System Table, Boot Services and Runtime Services, member for member in
// the order of the UEFI specification (revision 2.x).
#pragma once

#include "efi/console.h"
#include "efi/device_path.h"
#include "efi/types.h"

// Defines the root of everything a UEFI program can ask of firmware. The image entry point
// receives an EFI_SYSTEM_TABLE, and from it control reaches the consoles, the configuration tables
// and two tables of function pointers. Boot services serve memory, events, protocols and images
// until ExitBootServices succeeds; runtime services remain afterwards. Slots are found by position
// alone, so members must keep their order and size, which the asserts check at chosen points.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };

// Decides which arguments of the locate calls count: AllHandles ignores both protocol and
// search_key, ByRegisterNotify uses search_key, and ByProtocol uses protocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3
};

// A type bit to combine with a notify bit: a timer whose callback runs on expiry is 0x80000000 |
// 0x00000200 = 0x80000200.
inline constexpr UINT32 EVT_TIMER = 0x80000000;
// The callback runs when the event is checked or waited on while not yet signalled. It excludes
// EVT_NOTIFY_SIGNAL, whose callback is queued by the signal itself.
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;

// Higher numbers interrupt lower ones. Code at TPL_CALLBACK holds back callbacks of its own level
// but can still be interrupted at TPL_NOTIFY.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;

inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
// Fetches the interface without recording an exclusive user, so no CloseProtocol is required.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;

// These bits are combined for SetVariable. A persistent variable the operating system can read
// needs all three, 0x1 | 0x2 | 0x4 = 0x7, because runtime access requires boot service access too.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

using EFI_EVENT_NOTIFY = void(EFIAPI *)(EFI_EVENT event, void *context);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills byte 7 so that Nanosecond falls on offset 8 in any compiler's layout.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed, in minutes relative to UTC, since zones lie on both sides of it.
  int16_t TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Used here through pointers alone, so an incomplete type is enough.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
struct EFI_CAPSULE_HEADER;

// Hdr takes 24 bytes and each slot 8, so AllocatePages, the third slot, is at 24 + 2 * 8 = 40.
// Inserting, dropping or reordering a member makes later calls land in the wrong firmware
// function.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL new_tpl);
  // Takes the value RaiseTPL returned. Nested pairs must unwind in reverse order, and a path that
  // returns without this call leaves events blocked.
  void(EFIAPI *RestoreTPL)(EFI_TPL old_tpl);
  // Memory
  EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                    UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  // Needs the same page count as the allocation; pages are 4 KiB whatever the processor's own page
  // size.
  EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // Step through the map by *descriptor_size, not by sizeof(EFI_MEMORY_DESCRIPTOR), as firmware
  // may use larger entries. When the buffer is too small the needed size is returned, but
  // allocating a new buffer can itself add entries, so leave some room. *map_key identifies this
  // state of the map for ExitBootServices.
  EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                   UINTN *descriptor_size, UINT32 *descriptor_version);
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer);
  EFI_STATUS(EFIAPI *FreePool)(void *buffer);
  // Events and timers
  EFI_STATUS(EFIAPI *CreateEvent)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                                  void *context, EFI_EVENT *event);
  // trigger_time counts units of 100 ns, so 10 ms is 100000. For TimerPeriodic it is the period,
  // for TimerRelative the delay from now.
  EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
  // Callable at TPL_APPLICATION alone. It blocks until one event is signalled and stores that
  // event's position in *index.
  EFI_STATUS(EFIAPI *WaitForEvent)(UINTN count, EFI_EVENT *events, UINTN *index);
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT event);
  // Polls without blocking: a signalled event is reported as success and reset, otherwise the
  // answer is EFI_NOT_READY.
  EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT event);
  // Protocol handlers
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                               EFI_INTERFACE_TYPE type, void *interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                 void *old_interface, void *new_interface);
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                 void *interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                     void **interface);
  // Holds the slot at offset 160; without it RegisterProtocolNotify and all later members would
  // move up by 8 bytes.
  void *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *protocol, EFI_EVENT event,
                                             void **registration);
  // buffer_size is in bytes, so three handles need 24. LocateHandleBuffer below counts handles
  // instead.
  EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                   void *search_key, UINTN *buffer_size, EFI_HANDLE *buffer);
  // Changes *device_path: it is advanced past the part that matched, leaving the remaining nodes.
  // Pass a copy of the pointer if the start is still needed.
  EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *protocol,
                                       EFI_DEVICE_PATH_PROTOCOL **device_path,
                                       EFI_HANDLE *device);
  // Adds or replaces the entry for this GUID; a null table removes it.
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *guid, void *table);
  // Images
  EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent,
                                EFI_DEVICE_PATH_PROTOCOL *device_path, void *source_buffer,
                                UINTN source_size, EFI_HANDLE *image);
  // Returns when the image exits. Any exit data is in pool memory that the caller frees.
  EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE image, UINTN *exit_data_size, CHAR16 **exit_data);
  EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE image, EFI_STATUS status, UINTN exit_data_size,
                           CHAR16 *exit_data);
  EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE image);
  // Succeeds when map_key still matches the current memory map. An allocation after GetMemoryMap
  // makes the key stale, so on failure fetch the map again and retry. After success no boot
  // service may be called, console output included.
  EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE image, UINTN map_key);
  // Miscellaneous
  EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *count);
  // Busy-waits in microseconds, so 10 ms is 10000 here against 100000 in SetTimer.
  EFI_STATUS(EFIAPI *Stall)(UINTN microseconds);
  // The timeout is in seconds, and zero turns the watchdog off.
  EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN timeout, UINT64 code, UINTN data_size,
                                       CHAR16 *data);
  // Driver support
  EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE controller, EFI_HANDLE *driver_image,
                                        EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive);
  EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver_image,
                                           EFI_HANDLE child);
  // Open and close protocol
  EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                   EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                    EFI_HANDLE controller);
  EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries,
                                              UINTN *count);
  // Library
  EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count);
  // Allocates the array itself; the caller frees *buffer with FreePool.
  EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type,
                                         const EFI_GUID *protocol, void *search_key,
                                         UINTN *count, EFI_HANDLE **buffer);
  // Returns the first matching interface, which suits protocols with a single instance; use the
  // handle searches when several devices may offer one.
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *protocol, void *registration,
                                     void **interface);
  // Plain pointers of the same size keep these two slots, so CalculateCrc32 stays at offset 344.
  void *InstallMultipleProtocolInterfaces;    // variadic: never called
  void *UninstallMultipleProtocolInterfaces;  // variadic: never called
  // CRC
  EFI_STATUS(EFIAPI *CalculateCrc32)(const void *data, UINTN size, UINT32 *crc);
  // Memory utilities
  void(EFIAPI *CopyMem)(void *destination, const void *source, UINTN length);
  // Takes size before value, the opposite of the C memset order.
  void(EFIAPI *SetMem)(void *buffer, UINTN size, UINT8 value);
  // A null event_group makes it act like CreateEvent; with a group, signalling one member signals
  // them all.
  EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                                    const void *context, const EFI_GUID *event_group,
                                    EFI_EVENT *event);
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 184);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 232);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 272);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 360);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *time, void *capabilities);
  EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *time);
  EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time);
  EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN enable, EFI_TIME *time);
  // Can succeed once, after ExitBootServices; from then on runtime services are called through the
  // new virtual addresses.
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN map_size, UINTN descriptor_size,
                                           UINT32 descriptor_version,
                                           EFI_MEMORY_DESCRIPTOR *virtual_map);
  // Meant for runtime drivers while SetVirtualAddressMap is being processed.
  EFI_STATUS(EFIAPI *ConvertPointer)(UINTN debug_disposition, void **address);
  // *data_size is the capacity on entry and the variable's size on return, also when the answer is
  // EFI_BUFFER_TOO_SMALL.
  EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                                  UINTN *data_size, void *data);
  // An iterator without a handle: start with an empty name, then pass back each name and vendor
  // unchanged. *name_size is in bytes and must be set to the buffer's capacity before each call.
  EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor);
  // A data_size of zero deletes the variable unless data is being appended. Rewriting an existing
  // variable needs the attributes it was created with.
  EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                                  UINTN data_size, const void *data);
  EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *high_count);
  // Does not return, hence no status.
  void(EFIAPI *ResetSystem)(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size,
                            const void *data);
  EFI_STATUS(EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **capsules, UINTN count,
                                    EFI_PHYSICAL_ADDRESS scatter_gather);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **capsules, UINTN count,
                                               UINT64 *maximum_size, EFI_RESET_TYPE *reset_type);
  EFI_STATUS(EFIAPI *QueryVariableInfo)(UINT32 attributes, UINT64 *maximum_storage,
                                        UINT64 *remaining_storage, UINT64 *maximum_variable);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

// One entry of the array at ConfigurationTable. Search it by VendorGuid, since the order carries
// no meaning; the GUID also tells what VendorTable points to.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow, which puts ConsoleInHandle at offset 40 and ConIn at 48.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Not to be used once ExitBootServices has succeeded; the console pointers above lapse with it.
  EFI_BOOT_SERVICES *BootServices;
  // The length of the ConfigurationTable array. InstallConfigurationTable can change both, so read
  // them afresh.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 48);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// The three signatures differ, so comparing the one in a table's header shows whether a pointer
// leads to the expected table before any slot is called through it.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;
