// The peer of `kr json pretty FILE` in bench/json.sh: reads IN, re-indents
// it with the standard library's json.Indent (no prefix, two spaces) and
// writes OUT, which may be IN itself. A syntax error is printed with its
// offset and the status is 1.
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"os"
)

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: json_indent IN OUT")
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
	if err := os.WriteFile(os.Args[2], dst.Bytes(), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
