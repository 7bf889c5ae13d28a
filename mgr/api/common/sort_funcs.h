// Less-than tests of two entities for the stable sorts of the entity lists: ascending by id
// (drive groups first by their drive group for virtual drives), devices by their path, byte by
// byte. They take any entity record with the members they compare.
#ifndef TOLVA_MGR_API_COMMON_SORT_FUNCS_H_
#define TOLVA_MGR_API_COMMON_SORT_FUNCS_H_

#include <concepts>
#include <string_view>

namespace tolvamgr::api::common {

template <typename E>
concept WithId = requires(const E& e) {
  { e.Id } -> std::convertible_to<long long>;
};
template <typename E>
concept WithDgIdAndId = WithId<E> && requires(const E& e) {
  { e.DgId } -> std::convertible_to<long long>;
};
template <typename E>
concept WithDevPath = requires(const E& e) {
  { e.DevPath } -> std::convertible_to<std::string_view>;
};
template <typename E>
concept WithBlockDevice = requires(const E& e) {
  { e.BlockDevice.DevPath } -> std::convertible_to<std::string_view>;
};

template <WithId E>
bool ControllerSortFunc(const E& a, const E& b) {
  return a.Id < b.Id;
}
template <WithId E>
bool ExportTargetSortFunc(const E& a, const E& b) {
  return a.Id < b.Id;
}
template <WithId E>
bool PhysicalDriveSortFunc(const E& a, const E& b) {
  return a.Id < b.Id;
}
template <WithId E>
bool DriveGroupSortFunc(const E& a, const E& b) {
  return a.Id < b.Id;
}
template <WithDgIdAndId E>
bool VirtualDriveSortFunc(const E& a, const E& b) {
  if (a.DgId != b.DgId) return a.DgId < b.DgId;
  return a.Id < b.Id;
}
template <WithDevPath E>
bool SCSISortFunc(const E& a, const E& b) {
  return std::string_view(a.DevPath) < std::string_view(b.DevPath);
}
template <WithBlockDevice E>
bool NVMeSortFunc(const E& a, const E& b) {
  return std::string_view(a.BlockDevice.DevPath) < std::string_view(b.BlockDevice.DevPath);
}

}  // namespace tolvamgr::api::common

#endif  // TOLVA_MGR_API_COMMON_SORT_FUNCS_H_
