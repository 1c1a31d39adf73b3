// The simulated firmware's memory services: pages, pool and the memory map,
// with the knobs that make GetMemoryMap answer like a hostile firmware.
#include "simulated_firmware/simfw_internal.h"

namespace simfw {

namespace services {

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  // A value from enter_bs is a status that ends the service at once, before the firmware's memory
  // state is touched.
  if (auto s = enter_bs("AllocatePages")) return *s;
  return fw().allocate_pages(how, type, pages, memory, origin::caller);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (auto s = enter_bs("FreePages")) return *s;
  return fw().free_pages(memory, pages);
}

EFI_STATUS EFIAPI get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                 UINTN *descriptor_size, UINT32 *descriptor_version) {
  if (auto s = enter_bs("GetMemoryMap")) return *s;
  auto &f = fw();
  if (map_size == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t stride = f.cfg.descriptor_size;
  // Each call that gets this far uses up one scripted stride, even a sizing call that ends in
  // EFI_BUFFER_TOO_SMALL. With a script of 48 then 56, the sizing call reports 48 and the retry
  // 56; after that the configured size applies again.
  if (!f.stride_script.empty()) {
    stride = f.stride_script.front();
    f.stride_script.erase(f.stride_script.begin());
  }
  // Stride and version are written before the size check, so a caller whose buffer is too small
  // still learns them.
  if (descriptor_size != nullptr) *descriptor_size = stride;
  if (descriptor_version != nullptr) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  std::vector<EFI_MEMORY_DESCRIPTOR> list;
  for (auto &[start, b] : f.memory) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = b.type;
    d.PhysicalStart = start;
    d.VirtualStart = 0;
    d.NumberOfPages = b.pages;
    d.Attribute = b.attribute;
    list.push_back(d);
  }
  // The edit sees a local copy, so the real bookkeeping stays as it was. It must run before the
  // size is computed, because it may add or drop entries.
  if (f.map_edit) f.map_edit(list);
  uint64_t needed = list.size() * stride;
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  auto out = reinterpret_cast<uint8_t *>(map);
  for (const auto &d : list) {
    // A scripted stride below the structure cuts each descriptor short.
    std::memcpy(out, &d, std::min<uint64_t>(stride, sizeof d));
    // The fill makes a caller that steps by the structure size instead of the stride read a
    // pattern, not plausible zeros.
    if (stride > sizeof d) std::memset(out + sizeof d, descriptor_fill, stride - sizeof d);
    out += stride;
  }
  *map_size = needed;
  // Calls that failed above do not count towards the delay. Just the reported size grows; no bytes
  // past the real map are written.
  if (f.map_size_overstatement != 0) {
    if (f.overstatement_delay > 0)
      --f.overstatement_delay;
    else
      *map_size += f.map_size_overstatement;
  }
  if (map_key != nullptr) *map_key = f.key();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (auto s = enter_bs("AllocatePool")) return *s;
  return fw().allocate_pool(type, size, buffer);
}

EFI_STATUS EFIAPI free_pool(void *buffer) {
  if (auto s = enter_bs("FreePool")) return *s;
  return fw().free_pool(buffer);
}

}  // namespace services

std::vector<EFI_MEMORY_DESCRIPTOR> firmware::memory_map() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  // Reads the bookkeeping directly, so scripted strides, map edits and overstatement do not show
  // here.
  for (auto &[start, b] : impl_->memory)
    out.push_back({b.type, 0, start, 0, b.pages, b.attribute});
  return out;
}

void firmware::script_descriptor_sizes(std::vector<uint64_t> sizes) {
  impl_->stride_script = std::move(sizes);
}

void firmware::overstate_map_size(uint64_t extra_bytes, int from_nth) {
  impl_->map_size_overstatement = extra_bytes;
  // from_nth counts successful maps from 1: a value of 3 gives a delay of 2, so two maps are
  // truthful and the third is overstated. Values of 1 or less start at once.
  impl_->overstatement_delay = from_nth > 1 ? from_nth - 1 : 0;
}

void firmware::edit_reported_map(std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR> &)> edit) {
  impl_->map_edit = std::move(edit);
}

uint64_t firmware::map_key() const { return impl_->key(); }

std::vector<allocation> firmware::outstanding() const {
  std::vector<allocation> out;
  for (auto &[start, b] : impl_->memory)
    if (b.from == origin::caller)
      out.push_back({start, b.pages * page, static_cast<EFI_MEMORY_TYPE>(b.type), false});
  // Sizes are in bytes for pages and pool alike; the last field is true for pool.
  for (auto &[p, b] : impl_->pool)
    out.push_back({reinterpret_cast<uint64_t>(p), b.size, b.type, true});
  return out;
}

std::vector<allocation> firmware::outstanding(EFI_MEMORY_TYPE type) const {
  auto all = outstanding();
  std::erase_if(all, [type](const allocation &a) { return a.type != type; });
  return all;
}

void firmware::reserve(uint64_t address, uint64_t pages, EFI_MEMORY_TYPE type) {
  impl &f = *impl_;
  // The whole range must be free before take runs, so a refused call changes nothing.
  if (address % page != 0 || pages == 0 ||
      !f.covered(address, pages, [](const block &b) { return b.from == origin::free; }))
    throw std::invalid_argument("simfw: reserve() needs free conventional pages");
  f.take(address, pages, type, origin::reserved);
}

EFI_STATUS firmware::allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, void **buffer) {
  return impl_->allocate_pool(type, size, buffer);
}

}  // namespace simfw
