// The simulated firmware's runtime services: SetVirtualAddressMap and the
// variable store, and the stubs of the rest.
#include "simulated_firmware/simfw_internal.h"

namespace simfw {

namespace services {

EFI_STATUS EFIAPI get_time(EFI_TIME *, void *) {
  // The stubs make this call too, so a status from enter_rt takes precedence over EFI_UNSUPPORTED.
  if (auto s = enter_rt("GetTime")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_time(EFI_TIME *) {
  if (auto s = enter_rt("SetTime")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI get_wakeup_time(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  if (auto s = enter_rt("GetWakeupTime")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_wakeup_time(BOOLEAN, EFI_TIME *) {
  if (auto s = enter_rt("SetWakeupTime")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_virtual_address_map(UINTN map_size, UINTN descriptor_size,
                                          UINT32 descriptor_version,
                                          EFI_MEMORY_DESCRIPTOR *virtual_map) {
  if (auto s = enter_rt("SetVirtualAddressMap")) return *s;
  auto &f = fw();
  // The map is accepted once, and not before boot services have been exited; a filled vmap is what
  // marks it as done.
  if (!f.exited || f.vmap) return EFI_UNSUPPORTED;
  // The size comparison comes before the modulo, so a descriptor_size of 0 is refused without
  // dividing by it. With a stride of 48, a map of 480 bytes passes and one of 500 does not. An
  // empty map may come with a null pointer.
  if (descriptor_version != EFI_MEMORY_DESCRIPTOR_VERSION ||
      descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || map_size % descriptor_size != 0 ||
      (map_size != 0 && virtual_map == nullptr))
    return EFI_INVALID_PARAMETER;
  firmware::virtual_map_call call{map_size, descriptor_size, descriptor_version, {}};
  auto p = reinterpret_cast<const uint8_t *>(virtual_map);
  // The map is kept as raw bytes because the stride may be larger than the structure, and as a
  // copy so it outlasts the caller's buffer.
  call.map.assign(p, p + map_size);
  f.vmap = std::move(call);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI convert_pointer(UINTN, void **) {
  if (auto s = enter_rt("ConvertPointer")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                               UINTN *data_size, void *data) {
  if (auto s = enter_rt("GetVariable")) return *s;
  auto &f = fw();
  if (name == nullptr || vendor == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  variable_rec *v = f.find_variable(std::u16string_view(name, utf16_length(name)), *vendor);
  // After exit, a variable without runtime access looks exactly like a missing one.
  if (v == nullptr || (f.exited && !(v->attributes & EFI_VARIABLE_RUNTIME_ACCESS)))
    return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = v->attributes;
  // This test precedes the null check on data, so a size query may pass a null buffer. For a
  // 4-byte value and *data_size of 0, the caller gets 4 back with EFI_BUFFER_TOO_SMALL, and the
  // attributes have been filled in already.
  if (*data_size < v->data.size()) {
    *data_size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !v->data.empty()) return EFI_INVALID_PARAMETER;
  // An empty value skips the copy, since data may be null here and memcpy does not allow null even
  // for zero bytes.
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *data_size = v->data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_variable_name(UINTN *, CHAR16 *, EFI_GUID *) {
  if (auto s = enter_rt("GetNextVariableName")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI rt_set_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                               UINTN data_size, const void *data) {
  if (auto s = enter_rt("SetVariable")) return *s;
  auto &f = fw();
  if (name == nullptr || vendor == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  std::u16string_view n(name, utf16_length(name));
  variable_rec *v = f.find_variable(n, *vendor);
  // Treating a boot-only variable as absent after exit makes a delete report EFI_NOT_FOUND and
  // leaves the stored value alone.
  if (v != nullptr && f.exited && !(v->attributes & EFI_VARIABLE_RUNTIME_ACCESS)) v = nullptr;
  // A zero size or attributes without either access bit mean delete. This is decided before data
  // is checked, so a delete may pass a null pointer, and the attributes need not match the stored
  // ones.
  if (data_size == 0 || (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    if (v == nullptr) return EFI_NOT_FOUND;
    // v points into the vector's own storage, so the subtraction gives its index. The erase leaves
    // v unusable, hence the immediate return.
    f.variables.erase(f.variables.begin() + (v - f.variables.data()));
    return EFI_SUCCESS;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (f.exited && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  // A rewrite must repeat the stored attributes exactly; to change them through this service the
  // caller has to delete the variable first.
  if (v != nullptr && v->attributes != attributes) return EFI_INVALID_PARAMETER;
  auto p = static_cast<const uint8_t *>(data);
  if (v != nullptr)
    v->data.assign(p, p + data_size);
  else
    f.variables.push_back({std::u16string(n), *vendor, attributes, {p, p + data_size}});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_high_monotonic_count(UINT32 *) {
  if (auto s = enter_rt("GetNextHighMonotonicCount")) return *s;
  return EFI_UNSUPPORTED;
}

void EFIAPI reset_system(EFI_RESET_TYPE, EFI_STATUS, UINTN, const void *) {
  (void)enter_rt("ResetSystem");  // a test sees it in calls(); nothing resets
}

EFI_STATUS EFIAPI update_capsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  if (auto s = enter_rt("UpdateCapsule")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI query_capsule_capabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                             EFI_RESET_TYPE *) {
  if (auto s = enter_rt("QueryCapsuleCapabilities")) return *s;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI query_variable_info(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  if (auto s = enter_rt("QueryVariableInfo")) return *s;
  return EFI_UNSUPPORTED;
}

}  // namespace services

// Sets up the store directly, with none of the checks in rt_set_variable: it can change the
// attributes of an existing variable or store an empty value, which the service would take as a
// delete.
void firmware::set_variable(std::u16string name, const EFI_GUID &vendor, uint32_t attributes,
                            std::vector<uint8_t> data) {
  impl &f = *impl_;
  if (variable_rec *v = f.find_variable(name, vendor)) {
    v->attributes = attributes;
    v->data = std::move(data);
  } else {
    f.variables.push_back({std::move(name), vendor, attributes, std::move(data)});
  }
}

// Returns a copy of the value whatever the attributes and whether or not boot services were
// exited. A variable stored empty yields an empty vector, which differs from nullopt for a missing
// one.
std::optional<std::vector<uint8_t>> firmware::variable(std::u16string_view name,
                                                       const EFI_GUID &vendor) const {
  for (auto &v : impl_->variables)
    if (v.name == name && v.vendor == vendor) return v.data;
  return std::nullopt;
}

std::optional<uint32_t> firmware::variable_attributes(std::u16string_view name,
                                                      const EFI_GUID &vendor) const {
  for (auto &v : impl_->variables)
    if (v.name == name && v.vendor == vendor) return v.attributes;
  return std::nullopt;
}

// The reference is to live state: it is empty until SetVirtualAddressMap succeeds and shows the
// recorded call afterwards.
const std::optional<firmware::virtual_map_call> &firmware::virtual_map() const {
  return impl_->vmap;
}

}  // namespace simfw
