/*
 * Tests the window and debugger-output calls against a temporary host root. Windows are created,
 * then found by class or by text, written and destroyed, and a long debugger message must reach
 * the log in one piece.
 */
#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_root.h"

namespace qul {
namespace {

// Reads the debugger log back whole, so the test can compare it byte for byte.
std::string debuggerLog() {
  std::ifstream in(debuggerLogPath());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Desktop, WindowsAreFoundByClassAndCarryTheirText) {
  testing_support::TempRoot root;
  // The root is fresh and nothing has been created yet, so the search must come back null.
  EXPECT_EQ(FindWindow("Progman", nullptr), nullptr);
  HWND shell = CreateStandInWindow("Progman", "Program Manager");
  HWND monitor = CreateStandInWindow("InstallMonitor", "");
  ASSERT_NE(shell, nullptr);
  ASSERT_NE(monitor, nullptr);
  EXPECT_NE(shell, monitor);
  // The class match ignores case, and a null class matches any class, so the text alone finds the
  // shell.
  EXPECT_EQ(FindWindow("PROGMAN", nullptr), shell);
  EXPECT_EQ(FindWindow(nullptr, "Program Manager"), shell);
  EXPECT_EQ(FindWindow("Progman", "Other"), nullptr);
  EXPECT_TRUE(SetWindowText(monitor, "line one\nline two"));
  EXPECT_EQ(GetWindowText(monitor), "line one\nline two");
  EXPECT_EQ(windowFromValue(windowValue(monitor)), monitor);
  EXPECT_TRUE(DestroyWindow(shell));
  EXPECT_FALSE(IsWindow(shell));
  // Writing to a destroyed window fails with ERROR_INVALID_HANDLE, and the destroyed window is no
  // longer found by its class.
  EXPECT_FALSE(SetWindowText(shell, "x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindWindow("Progman", nullptr), nullptr);
  EXPECT_TRUE(IsWindow(monitor));
  EXPECT_FALSE(IsWindow(nullptr));
}

TEST(Desktop, DebuggerOutputIsAppendedWhole) {
  testing_support::TempRoot root;
  OutputDebugString("first\n");
  // A 100000-byte write between two short ones checks that each call's text lands whole and in
  // order.
  OutputDebugString(std::string(100000, 'x'));
  OutputDebugString("\nlast");
  EXPECT_EQ(debuggerLog(), "first\n" + std::string(100000, 'x') + "\nlast");
}

}  // namespace
}  // namespace qul
