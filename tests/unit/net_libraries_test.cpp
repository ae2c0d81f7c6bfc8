/*
 * Opens libraries at run time: a missing one is reported with its package, and once a load has
 * succeeded, functions are looked up by name.
 */
#include <gtest/gtest.h>

#include "platform/net_libraries.hpp"

namespace vorn::platform {
namespace {

TEST(NetLibraries, AMissingLibraryIsNamedWithItsPackage) {
  const WantedLibrary wanted[] = {
      {"libc.so.6", "the C library", "libc6"},
      {"libvorn-absent.so.9", "libabsent", "libabsent9"},
  };
  Error err = OpenLibraries(wanted);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot make requests or check signatures: libabsent (libabsent9) is not installed");
}

TEST(NetLibraries, LoadedOnceAndTheirFunctionsFound) {
  ASSERT_FALSE(LoadNetLibraries());
  // A repeated load is no error. The assert above ends the test if the first one failed, since the
  // lookups need it.
  EXPECT_FALSE(LoadNetLibraries());
  EXPECT_NE(NetFunction("curl_easy_init"), nullptr);
  EXPECT_NE(NetFunction("SSL_CTX_new"), nullptr);
  EXPECT_NE(NetFunction("EVP_Digest"), nullptr);
  EXPECT_EQ(NetFunction("vorn_no_such_function"), nullptr);
}

}  // namespace
}  // namespace vorn::platform
