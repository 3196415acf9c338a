/*
 * Makes one Line through line.h and prints it to standard output.
 */
#include <line.h>

int main() {
  Line line(1, 2, 3, 4);
  line.printLine();
}
