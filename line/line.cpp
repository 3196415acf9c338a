// The hidden side of Line: LineImpl and its points are defined here alone,
// so programs that use Line depend on nothing but its operations.
#include "line.h"

#include <cstdint>
#include <iostream>

class Line::LineImpl {
 public:
  class Point {
   public:
    Point(int x, int y) : _x(x), _y(y) { std::cout << "Point(int,int)" << std::endl; }
    ~Point() { std::cout << "~Point()" << std::endl; }

    void print() { std::cout << "(" << _x << "," << _y << ")"; }

    static int _iz;

   private:
    std::int32_t _x;
    std::int32_t _y;
  };

  LineImpl(int x1, int y1, int x2, int y2) : _first(x1, y1), _second(x2, y2) {
    std::cout << "Line()" << std::endl;
  }
  // Writes nothing of its own: its points' traces tell when it goes.
  ~LineImpl() = default;

  Point _first;
  Point _second;
};

int Line::LineImpl::Point::_iz = 0;

// The hidden object is held before "Line(int*4)" is written, so if that write
// throws, the unique_ptr member destroys and frees it on the way out.
Line::Line(int x1, int y1, int x2, int y2) : _impl(std::make_unique<LineImpl>(x1, y1, x2, y2)) {
  std::cout << "Line(int*4)" << std::endl;
}

Line::~Line() {
  std::cout << "~Line()" << std::endl;
  _impl.reset();
}

void Line::printLine() const {
  _impl->_first.print();
  std::cout << "--------->";
  _impl->_second.print();
  std::cout << std::endl;
}
