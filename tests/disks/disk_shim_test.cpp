// The seam itself: each kind of disk answers as that disk does, from the moment a Disk turns
// it on until it goes. The tests of this area show faults only as long as this holds.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "disk_fixture.h"
#include "support/support.h"

namespace dovrel::disks {
namespace {

TEST(DiskShim, EachKindOfDiskAnswersAsThatDiskDoes) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", "x");
  const int d = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  struct stat real;
  ASSERT_EQ(stat((dir / "f").c_str(), &real), 0);

  struct Case {
    const char* setting;
    // The call on that disk: 0, or the errno it fails with.
    std::function<int()> call;
    int refused;
  };
  const Case cases[] = {
      {"DOVREL_TEST_NO_BIRTH=1",
       [&] {
         struct statx sx;
         if (statx(d, "f", 0, STATX_BTIME | STATX_INO, &sx) != 0) return errno;
         return (sx.stx_mask & STATX_BTIME) == 0 && sx.stx_btime.tv_sec == 0 ? ENODATA : 0;
       },
       ENODATA},
      {"DOVREL_TEST_NO_GENERATION=1",
       [&] {
         const int f = openat(d, "f", O_RDONLY | O_CLOEXEC);
         long gen = 0;
         const int rc = ioctl(f, FS_IOC_GETVERSION, &gen);
         const int e = errno;
         close(f);
         return rc == 0 ? 0 : e;
       },
       ENOTTY},
      {"DOVREL_TEST_NO_TMPFILE=1",
       [&] {
         const int f = openat(d, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
         if (f < 0) return errno;
         close(f);
         return 0;
       },
       EOPNOTSUPP},
      {"DOVREL_TEST_NO_RENAME_FLAGS=1",
       [&] {
         if (renameat2(d, "f", d, "g", RENAME_NOREPLACE) != 0) return errno;
         return renameat(d, "g", d, "f") == 0 ? 0 : errno;
       },
       EINVAL},
      {"DOVREL_TEST_NO_LINKS=1",
       [&] {
         if (linkat(d, "f", d, "h", 0) != 0) return errno;
         return unlinkat(d, "h", 0) == 0 ? 0 : errno;
       },
       EPERM},
      {"DOVREL_TEST_DISK_FULL=1",
       [&] {
         // A name already taken opens as before; only a new file needs room.
         const int old = openat(d, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         if (old < 0) return -1;
         close(old);
         const int f = openat(d, "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         if (f < 0) return errno;
         close(f);
         return unlinkat(d, "new", 0) == 0 ? 0 : errno;
       },
       ENOSPC},
      {"DOVREL_TEST_DEV_SHIFT=3",
       [&] {
         struct stat st;
         struct statx sx;
         if (fstatat(d, "f", &st, AT_SYMLINK_NOFOLLOW) != 0 || statx(d, "f", 0, STATX_INO, &sx) != 0) return errno;
         if (st.st_dev == real.st_dev) return 0;
         // The same other device, told alike by both calls.
         const bool moved = st.st_dev == makedev(major(real.st_dev), minor(real.st_dev) + 3) &&
                            makedev(sx.stx_dev_major, sx.stx_dev_minor) == st.st_dev;
         return moved ? EXDEV : -1;
       },
       EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(c.call(), 0) << "the real disk before";
    {
      Disk disk({c.setting});
      EXPECT_EQ(c.call(), c.refused);
    }
    EXPECT_EQ(c.call(), 0) << "the real disk once the setting went";
  }
  close(d);
}

}  // namespace
}  // namespace dovrel::disks
