module tolvane/bench/gobaseline

go 1.19
