#pragma once

namespace e2e {

// A heading and a list item of each kind, a link, inline code and a fenced
// code block (under a heading of its own: this markmap-lib version adds an
// empty node when a code block follows a list under one heading).
inline constexpr char kMindmapOutline[] = R"md(# Project plan

## Goals

- Ship `kr mindmap`
  - Nested item with [a link](https://example.com/docs)
    - Deeper item
- Second goal

## Code

```js
console.log("hi");
```
)md";

}  // namespace e2e
