// The "video=efifb:" request and the one keyboard wait with a time limit.
#include "boot/boot.h"
#include "services/services.h"

namespace zimg {

video_mode_request video_request;

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_item(char c) { return c == '\0' || c == ','; }

// Where the next item starts once an item ended at `end`.
const char *past_item(const char *end) { return *end == ',' ? end + 1 : end; }

// "mode=N": N in any base the number parser knows. Anything behind the
// number other than the item's end makes the whole item invalid.
bool take_mode_number(const char *p, const char **next) {
  const char *end = nullptr;
  const UINT64 n = parse_unsigned_number(p + strlen("mode="), &end, 0);
  if (!ends_item(*end)) return false;
  video_request.kind = video_request_kind::mode_number;
  video_request.mode_or_width = UINT32(n);
  *next = past_item(end);
  return true;
}

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-D".
bool take_resolution(const char *p, const char **next) {
  const char *end = nullptr;
  const UINT64 w = parse_unsigned_number(p, &end, 10);
  if (end[0] != 'x' || !is_decimal_digit(end[1])) return false;
  const UINT64 h = parse_unsigned_number(end + 1, &end, 10);
  INT32 format = -1;
  UINT64 depth = 0;
  if (*end == '-') {
    const char *suffix = end + 1;
    if (strncmp(suffix, "rgb", 3) == 0) {
      format = PixelRedGreenBlueReserved8BitPerColor;
      end = suffix + 3;
    } else if (strncmp(suffix, "bgr", 3) == 0) {
      format = PixelBlueGreenRedReserved8BitPerColor;
      end = suffix + 3;
    } else if (is_decimal_digit(*suffix)) {
      depth = parse_unsigned_number(suffix, &end, 10);
    } else {
      return false;
    }
  }
  if (!ends_item(*end)) return false;
  video_request.kind = video_request_kind::resolution;
  video_request.mode_or_width = UINT32(w);
  video_request.height = UINT32(h);
  video_request.pixel_format = format;
  video_request.depth = UINT8(depth);
  *next = past_item(end);
  return true;
}

// A bare word item, case-sensitive.
bool take_word(const char *p, const char *word, video_request_kind kind, const char **next) {
  const size_t length = strlen(word);
  if (strncmp(p, word, length) != 0 || !ends_item(p[length])) return false;
  video_request.kind = kind;
  *next = past_item(p + length);
  return true;
}

}  // namespace

void parse_efifb_video_option(const char *text) {
  const char *p = text;
  while (*p != '\0') {
    const char *next = nullptr;
    bool taken;
    if (strncmp(p, "mode=", strlen("mode=")) == 0)
      taken = take_mode_number(p, &next);
    else
      taken = (is_decimal_digit(*p) && take_resolution(p, &next)) ||
              take_word(p, "auto", video_request_kind::largest, &next) ||
              take_word(p, "list", video_request_kind::list, &next);
    if (taken) {
      p = next;
      continue;
    }
    // Not an item of any form: skipped without a word.
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
}

EFI_STATUS efi_read_key_with_timeout(UINT64 timeout, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = stub_system_table->ConIn;
  if (con_in == nullptr) return EFI_UNSUPPORTED;

  EFI_EVENT events[2] = {con_in->WaitForKey, nullptr};
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (efi_is_error(status)) return status;

  // The timer counts in 100-nanosecond units.
  status = boot_services()->SetTimer(timer, TimerRelative, timeout * 10);
  if (efi_is_error(status)) {
    // The SetTimer failure is what the caller needs to hear about.
    (void)boot_services()->CloseEvent(timer);
    return status;
  }

  events[1] = timer;
  UINTN index = 0;
  status = boot_services()->WaitForEvent(2, events, &index);
  if (!efi_is_error(status)) {
    if (index == 0)
      status = con_in->ReadKeyStroke(con_in, key);
    else
      status = EFI_TIMEOUT;
  }
  // The outcome of the wait is decided; a failure to close changes nothing in it.
  (void)boot_services()->CloseEvent(timer);
  return status;
}

}  // namespace zimg
