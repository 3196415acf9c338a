// A line between two points with integer coordinates. Making, printing and
// unmaking a Line write trace lines to standard output, so a program shows the
// order in which its lines and their points come and go.
#ifndef UPECHO_LINE_H
#define UPECHO_LINE_H

#include <memory>

class Line {
 public:
  // The first point is (x1, y1), the second (x2, y2).
  Line(int x1, int y1, int x2, int y2);
  ~Line();

  // Each Line owns its hidden object alone. A copy would have to share it
  // (and delete it twice) or clone it, and a moved-from Line would be left
  // owning nothing while its destructor still wrote "~Line()"; so a Line is
  // neither copied nor moved. Hold it in a std::unique_ptr to pass it on.
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  Line(Line&&) = delete;
  Line& operator=(Line&&) = delete;

  // Writes "(x1,y1)--------->(x2,y2)" and a newline, then flushes.
  void printLine() const;

 private:
  class LineImpl;
  std::unique_ptr<LineImpl> _impl;
};

#endif
