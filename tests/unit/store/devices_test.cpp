// Device record files: the self-checked read and the write.
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/tree.h"
#include "store/repository.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::ScratchProject;

// Checks Repository::readDevice and writeDevice on a scratch project. A read returns the record
// stored under the requested id only when that record names the same id and passes its own
// signature check. An id with no file reads as NotFound, and writing a record with an empty id is
// refused without changing any file.
TEST(Devices, ReadsTheSelfCheckedRecordOfTheRequestedId) {
  ScratchProject project;
  security::NewIdentity laptop = project.NewDevice("laptop");
  security::NewIdentity other = project.NewDevice("other");
  Result<Repository> repo = OpenProject(project.Root());
  ASSERT_TRUE(repo.Ok()) << repo.Err().Message();

  Result<domain::DeviceRecord> got = repo->readDevice(laptop.device.id);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->name, "laptop");

  // Another device's record under this device's name.
  ASSERT_FALSE(layout::writeRecordAtomic(layout::devicePath(project.Root(), laptop.device.id),
                                         other.device, layout::kPublicFileMode));
  got = repo->readDevice(laptop.device.id);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "device file for " + laptop.device.id + " contains " +
                                     other.device.id + " and does not match requested device");

  // A record edited after signing fails its self-check.
  domain::DeviceRecord edited = other.device;
  // The name is changed after signing, so the record fails its self-check even at its own path.
  edited.name = "renamed";
  ASSERT_FALSE(layout::writeRecordAtomic(layout::devicePath(project.Root(), other.device.id),
                                         edited, layout::kPublicFileMode));
  EXPECT_FALSE(repo->readDevice(other.device.id).Ok());

  // An id with no record file gives NotFound, not a parse or signature error.
  got = repo->readDevice("dev_00000000000000000000000000000000");
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Is(ErrorKind::NotFound));
}

TEST(Devices, WritesTheRecordFileAndRefusesAnEmptyId) {
  ScratchProject project;
  Result<Repository> repo = OpenProject(project.Root());
  ASSERT_TRUE(repo.Ok()) << repo.Err().Message();
  Result<security::NewIdentity> made =
      security::NewDeviceIdentity(testfixture::kProjectId, "desk", "linux-amd64");
  ASSERT_TRUE(made.Ok());
  // writeDevice returns an Error, so ASSERT_FALSE means the write succeeded and the record reads
  // back.
  ASSERT_FALSE(repo->writeDevice(made->device));
  Result<domain::DeviceRecord> got = repo->readDevice(made->device.id);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();

  domain::DeviceRecord empty = made->device;
  empty.id.clear();
  auto before = testfixture::Files(project.Root());
  // The empty id is refused with an Error, and the file list must match the snapshot taken just
  // before.
  EXPECT_TRUE(repo->writeDevice(empty));
  EXPECT_EQ(testfixture::Files(project.Root()), before);
}

}  // namespace
}  // namespace quillsafe::store
