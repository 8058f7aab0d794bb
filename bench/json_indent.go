// The peer of `kr json pretty` in bench/json.sh: re-indents the JSON file
// named by its argument with the standard library's json.Indent and writes
// the result to standard output. A syntax error is printed with its offset
// and the status is 1.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"os"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: json_indent FILE")
		os.Exit(2)
	}
	src, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var dst bytes.Buffer
	if err := json.Indent(&dst, src, "", "  "); err != nil {
		var se *json.SyntaxError
		if errors.As(err, &se) {
			fmt.Fprintf(os.Stderr, "%v at offset %d\n", err, se.Offset)
		} else {
			fmt.Fprintln(os.Stderr, err)
		}
		os.Exit(1)
	}
	w := bufio.NewWriterSize(os.Stdout, 1<<20)
	w.Write(dst.Bytes())
	if err := w.Flush(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
