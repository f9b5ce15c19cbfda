// Shows or hides the password typed into the input with id e.
function togglePassword(e) {
  const field = document.getElementById(e);
  field.type = field.type === "password" ? "text" : "password";
}
