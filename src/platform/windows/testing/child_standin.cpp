// A child program for the tests of child processes under Wine, doing one thing per mode:
//   args A B ...   prints each argument on a line of its own (what the quoted command line gave it), "to
//                  stderr" on standard error, and exits with 7
//   sleep MS       sleeps, then exits with 0
//   announce       prints "ready", waits for the end of standard input, prints "bye" and exits with 3
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string s(n, '\0');
      WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
      std::printf("[%s]\n", s.c_str());
    }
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
  return 2;
}
