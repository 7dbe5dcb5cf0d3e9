// Placeholder start of the program until the main window exists: it says what works so far.
#include <cstdio>

int main() {
  std::puts("Kestrova Downloader: the text core and state files are built; the window comes next.");
  return 0;
}
