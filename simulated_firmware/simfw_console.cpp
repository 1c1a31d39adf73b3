// The simulated firmware's console: Simple Text Input and Output on one
// handle, with scripted keys and captured output.
#include "simulated_firmware/simfw_internal.h"

namespace simfw {

namespace services {

EFI_STATUS EFIAPI con_in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  if (auto s = enter_other("ConIn.Reset")) return *s;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  if (auto s = enter_other("ReadKeyStroke")) return *s;
  auto &f = fw();
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  // Also the answer when keys are queued but the first has not arrived yet. Reading does not
  // advance the clock, so polling alone never makes a key ready.
  if (!f.key_ready()) return EFI_NOT_READY;
  *key = f.keys.front().key;
  f.keys.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  if (auto s = enter_other("ConOut.Reset")) return *s;
  return EFI_SUCCESS;
}

// Captures the text twice: appended to one running string and as a separate entry per call. The
// cursor position in con_mode is not updated.
EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  if (auto s = enter_other("OutputString")) return *s;
  auto &f = fw();
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string t(text, utf16_length(text));
  f.output_all += t;
  // The move empties `t`, so it has to come after the append above.
  f.outputs.push_back(std::move(t));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
  if (auto s = enter_other("TestString")) return *s;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns,
                             UINTN *rows) {
  if (auto s = enter_other("QueryMode")) return *s;
  // The one mode offered is 0, at 80 by 25; set_mode and set_cursor_position use the same limits.
  if (mode != 0) return EFI_UNSUPPORTED;
  if (columns != nullptr) *columns = 80;
  if (rows != nullptr) *rows = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
  if (auto s = enter_other("SetMode")) return *s;
  return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
  if (auto s = enter_other("SetAttribute")) return *s;
  fw().con_mode.Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  if (auto s = enter_other("ClearScreen")) return *s;
  // Just the cursor goes home. Captured output is kept, so a test can still read text printed
  // before the clear.
  fw().con_mode.CursorColumn = 0;
  fw().con_mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row) {
  if (auto s = enter_other("SetCursorPosition")) return *s;
  // Positions count from 0, so (79, 24) is the last one accepted. A refused position leaves the
  // cursor where it was.
  if (column >= 80 || row >= 25) return EFI_UNSUPPORTED;
  fw().con_mode.CursorColumn = static_cast<INT32>(column);
  fw().con_mode.CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
  if (auto s = enter_other("EnableCursor")) return *s;
  fw().con_mode.CursorVisible = visible;
  return EFI_SUCCESS;
}

}  // namespace services

std::u16string firmware::console_utf16() const { return impl_->output_all; }

std::string firmware::console_utf8() const { return to_utf8(impl_->output_all); }

const std::vector<std::u16string> &firmware::output_calls() const { return impl_->outputs; }

// Clears both forms of the capture together, so they keep describing the same output.
void firmware::clear_console() {
  impl_->outputs.clear();
  impl_->output_all.clear();
}

// With no delay the key is readable at once, unless an earlier queued key is still to arrive.
void firmware::push_key(EFI_INPUT_KEY key) { push_key_after(key, 0); }

void firmware::push_key_after(EFI_INPUT_KEY key, uint64_t microseconds) {
  impl &f = *impl_;
  uint64_t arrival = f.clock + microseconds * 10;
  // At clock 0, a key after 50 microseconds followed by one after 20 gives arrivals 500 and 500,
  // not 500 and 200. key_ready depends on this order, as it looks at the front alone.
  if (!f.keys.empty()) arrival = std::max(arrival, f.keys.back().arrival);  // keys stay in order
  f.keys.push_back({key, arrival});
}

}  // namespace simfw
