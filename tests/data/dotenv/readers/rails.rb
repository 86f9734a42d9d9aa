# Reads a dotenv file the way Rails does (the dotenv gem) and prints each variable as its
# name, a space and the hex of its value, one a line, in name order.
require "dotenv"

values = Dotenv::Parser.call(File.read(ARGV[0], encoding: "UTF-8"))
values.keys.sort.each do |key|
  puts "#{key} #{values[key].unpack1("H*")}"
end
