// A child program for the tests of child processes under Wine, doing one thing per mode:
//   args A B ...   prints each argument on a line of its own (what the quoted command line gave it), "to
//                  stderr" on standard error, and exits with 7
//   sleep MS       sleeps, then exits with 0
//   announce       prints "ready", waits for the end of standard input, prints "bye" and exits with 3
//   user           prints its folder and the variable AMBERTIDE_TEST_VAR on lines of their own, copies its
//                  standard input to standard output, prints "to stderr" on standard error and exits with 4
//   flood N        prints N bytes of "x" and exits with 0
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

static std::string Utf8(const std::wstring& w) {
  int n =
      WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", Utf8(argv[i]).c_str());
    std::fprintf(stderr, "to stderr\n");
    return 7;
  }
  if (mode == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (mode == L"announce") {
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[256];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    }
    std::printf("bye\n");
    std::fflush(stdout);
    return 3;
  }
  if (mode == L"user") {
    wchar_t buf[1024];
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(std::size(buf)), buf);
    std::printf("%s\n", Utf8(std::wstring(buf, n)).c_str());
    n = GetEnvironmentVariableW(L"AMBERTIDE_TEST_VAR", buf, static_cast<DWORD>(std::size(buf)));
    std::printf("%s\n", n < std::size(buf) ? Utf8(std::wstring(buf, n)).c_str() : "");
    std::fflush(stdout);
    char data[4096];
    DWORD got = 0, put = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), data, sizeof data, &got, nullptr) && got > 0) {
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), data, got, &put, nullptr);
    }
    std::fprintf(stderr, "to stderr\n");
    return 4;
  }
  if (mode == L"flood" && argc == 3) {
    std::string chunk(4096, 'x');
    for (long left = _wtol(argv[2]); left > 0; left -= static_cast<long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, std::min<size_t>(chunk.size(), static_cast<size_t>(left)), stdout);
    }
    return 0;
  }
  return 2;
}
