// Public device records under .quillsafe/devices/.
#include "domain/records.h"
#include "layout/files.h"
#include "security/identities.h"
#include "store/repository.h"

namespace quillsafe::store {

Result<domain::DeviceRecord> Repository::readDevice(std::string_view deviceId) const {
  domain::DeviceRecord record;
  if (Error err = layout::readJSON(devicePath(deviceId), record); err) return err;
  if (Error err = security::VerifyDeviceRecord(record); err) return err;
  if (record.id != deviceId) {
    return Errorf("device file for {} contains {} and does not match requested device", deviceId,
                  record.id);
  }
  return record;
}

Error Repository::writeDevice(const domain::DeviceRecord& device) const {
  // An empty id would be stored as devices/.json, a name no device can be read back under.
  if (device.id.empty()) return Errorf("device record is missing its id");
  return layout::writeRecordAtomic(devicePath(device.id), device, layout::kPublicFileMode);
}

}  // namespace quillsafe::store
