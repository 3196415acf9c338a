// Benchmark peer: the upper-case echo in Go, standard library only, written
// the way a Go user would: one goroutine per connection on Go's runtime, which
// spreads them over as many threads as --workers allows (GOMAXPROCS) and waits
// for all of them with one epoll. Copies of every chunk go to standard output
// through one shared buffer that a single goroutine writes out whenever it has
// something, so a burst of chunks costs one write.
//
//	go_echo [--workers N] ADDRESS PORT
package main

import (
	"encoding/binary"
	"fmt"
	"net"
	"os"
	"runtime"
	"strconv"
	"sync"
)

const bufferSize = 64 * 1024

// copies gathers what is to go to standard output, whole lines only.
type copies struct {
	mu      sync.Mutex
	pending []byte
	wake    chan struct{}
}

func newCopies() *copies {
	return &copies{pending: make([]byte, 0, bufferSize), wake: make(chan struct{}, 1)}
}

func (c *copies) add(chunk []byte) {
	c.mu.Lock()
	c.pending = append(c.pending, chunk...)
	c.pending = append(c.pending, '\n')
	c.mu.Unlock()
	select {
	case c.wake <- struct{}{}:
	default:
	}
}

func (c *copies) announce(line string) {
	c.mu.Lock()
	c.pending = append(c.pending, line...)
	c.mu.Unlock()
	select {
	case c.wake <- struct{}{}:
	default:
	}
}

// writeOut runs for ever: it swaps the buffer out and writes it whole.
func (c *copies) writeOut() {
	spare := make([]byte, 0, bufferSize)
	for range c.wake {
		c.mu.Lock()
		full := c.pending
		c.pending = spare[:0]
		c.mu.Unlock()
		if len(full) > 0 {
			if _, err := os.Stdout.Write(full); err != nil {
				fmt.Fprintf(os.Stderr, "standard output: %v\n", err)
				os.Exit(1)
			}
		}
		spare = full
	}
}

// upperCase turns a-z into A-Z in place, eight bytes at a time: a byte is
// lower-case when adding 0x80-'a' to its low seven bits carries into the top
// bit and adding 0x80-'z'-1 does not, and its own top bit is clear.
func upperCase(b []byte) {
	const ones = 0x0101010101010101
	const tops = 0x8080808080808080
	i := 0
	for ; i+8 <= len(b); i += 8 {
		word := binary.LittleEndian.Uint64(b[i:])
		low := word &^ tops
		fromA := low + ones*(0x80-'a')
		pastZ := low + ones*(0x80-'z'-1)
		lower := fromA &^ pastZ &^ word & tops
		binary.LittleEndian.PutUint64(b[i:], word^(lower>>2))
	}
	for ; i < len(b); i++ {
		if b[i] >= 'a' && b[i] <= 'z' {
			b[i] -= 'a' - 'A'
		}
	}
}

func descriptor(conn net.Conn) int {
	fd := -1
	if tcp, ok := conn.(*net.TCPConn); ok {
		if raw, err := tcp.SyscallConn(); err == nil {
			_ = raw.Control(func(f uintptr) { fd = int(f) })
		}
	}
	return fd
}

func serve(conn net.Conn, out *copies) {
	out.announce("received from " + conn.RemoteAddr().String() + "\n")
	fd := descriptor(conn)
	buffer := make([]byte, bufferSize)
	for {
		n, err := conn.Read(buffer)
		if n > 0 {
			upperCase(buffer[:n])
			out.add(buffer[:n])
			if _, werr := conn.Write(buffer[:n]); werr != nil {
				break
			}
		}
		if err != nil {
			break
		}
	}
	conn.Close()
	out.announce("client[sockfd:" + strconv.Itoa(fd) + "] closed connected\n")
}

func usage() {
	fmt.Fprintf(os.Stderr, "usage: %s [--workers N] ADDRESS PORT\n", os.Args[0])
	os.Exit(1)
}

func main() {
	args := os.Args[1:]
	workers := 1
	if len(args) == 4 && args[0] == "--workers" {
		n, err := strconv.Atoi(args[1])
		if err != nil || n < 1 || n > runtime.NumCPU() {
			fmt.Fprintf(os.Stderr, "--workers wants 1 to %d\n", runtime.NumCPU())
			os.Exit(1)
		}
		workers, args = n, args[2:]
	}
	if len(args) != 2 {
		usage()
	}
	port, err := strconv.Atoi(args[1])
	if err != nil || port < 1 || port > 65535 || net.ParseIP(args[0]) == nil {
		fmt.Fprintf(os.Stderr, "invalid address or port: %s %s\n", args[0], args[1])
		os.Exit(1)
	}
	runtime.GOMAXPROCS(workers)
	listener, err := net.Listen("tcp4", net.JoinHostPort(args[0], args[1]))
	if err != nil {
		fmt.Fprintf(os.Stderr, "listen error: %v\n", err)
		os.Exit(1)
	}
	out := newCopies()
	go out.writeOut()
	out.announce("waiting for client...\n")
	for {
		conn, err := listener.Accept()
		if err != nil {
			fmt.Fprintf(os.Stderr, "accept error: %v\n", err)
			continue
		}
		go serve(conn, out)
	}
}
