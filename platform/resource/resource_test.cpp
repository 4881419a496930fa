/*
 * Tests the resource look-up against a separately built module. For each test the fixture dlopens
 * that module, takes its base from an exported anchor function and closes it afterwards. The tests
 * check the bytes and sizes found and the code left by each failed look-up. They also check that
 * the test program does not borrow the module's table, and that copied entries and addresses
 * outside any module are refused.
 */
#include "platform/resource/resource.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace qul;

namespace {

// Loads the test module for the lifetime of a test.
class ResourceModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_LOCAL keeps the module's symbols out of the global scope.
    handle_ = ::dlopen(QUL_RESOURCE_TESTMOD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    void* anchor = ::dlsym(handle_, "qulResourceTestAnchor");
    ASSERT_NE(anchor, nullptr);
    // The anchor is code of the module itself, so its base is the base that directoryOf expects.
    module_ = moduleBaseOf(anchor);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  void* handle_ = nullptr;
  ModuleBase module_ = nullptr;
};

int localFunction() { return 1; }

}  // namespace

TEST_F(ResourceModule, FindLoadLockAndSizeReachTheModulesBytes) {
  HRSRC found = FindResource(module_, "greeting", "text");  // names ignore case
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(SizeofResource(module_, found), 5u);
  HRESDATA loaded = LoadResource(module_, found);
  ASSERT_NE(loaded, nullptr);
  const void* bytes = LockResource(loaded);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(bytes), 5), "hello");

  HRSRC curve = FindResource(module_, "First", "CURVES");
  ASSERT_NE(curve, nullptr);
  const auto* c = static_cast<const unsigned char*>(LockResource(LoadResource(module_, curve)));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[3], 4);
}

TEST_F(ResourceModule, LookUpFailuresCarryTheirCodes) {
  struct Case {
    const char* name;
    const char* type;
    DWORD error;
  };
  // "Greeting"/"CURVES" fails on the name because that type exists, holding only "First".
  // "Greetin" shows that a prefix is not a match.
  const Case cases[] = {
      {"Missing", "TEXT", res::ERROR_RESOURCE_NAME_NOT_FOUND},
      {"Greeting", "NOSUCHTYPE", res::ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"Greeting", "CURVES", res::ERROR_RESOURCE_NAME_NOT_FOUND},
      {"Greetin", "TEXT", res::ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // The reset keeps a code left by an earlier case from passing this one.
    SetLastError(0);
    EXPECT_EQ(FindResource(module_, c.name, c.type), nullptr) << c.name << "/" << c.type;
    EXPECT_EQ(GetLastError(), c.error) << c.name << "/" << c.type;
  }
}

TEST_F(ResourceModule, AModuleWithoutResourcesDoesNotBorrowAnotherModulesDirectory) {
  // The test program carries no directory of its own, while the loaded test
  // module exports one: the look-up must not answer with the module's.
  ModuleBase program = moduleBaseOf(reinterpret_cast<const void*>(&localFunction));
  ASSERT_NE(program, nullptr);
  ASSERT_NE(program, module_);
  SetLastError(0);
  EXPECT_EQ(FindResource(program, "Greeting", "TEXT"), nullptr);
  EXPECT_EQ(GetLastError(), res::ERROR_RESOURCE_DATA_NOT_FOUND);
}

TEST_F(ResourceModule, AResourceOfAnotherModuleIsRefused) {
  HRSRC found = FindResource(module_, "Greeting", "TEXT");
  ASSERT_NE(found, nullptr);
  // A byte-for-byte copy with the same fields but a stack address, outside the module's table.
  ResourceEntry forged = *found;
  SetLastError(0);
  EXPECT_EQ(LoadResource(module_, &forged), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SizeofResource(module_, &forged), 0u);
  EXPECT_EQ(LoadResource(module_, nullptr), nullptr);
  EXPECT_EQ(LockResource(nullptr), nullptr);
}

TEST(Resource, AddressesOutsideAnyModuleAreNotModules) {
  // A stack address lies in no loaded object. FindResource refuses it with ERROR_INVALID_HANDLE,
  // not ERROR_MOD_NOT_FOUND.
  int onStack = 0;
  SetLastError(0);
  EXPECT_EQ(moduleBaseOf(&onStack), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(moduleBaseOf(nullptr), nullptr);
  SetLastError(0);
  EXPECT_EQ(FindResource(&onStack, "Greeting", "TEXT"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindResource(nullptr, "Greeting", "TEXT"), nullptr);
}
